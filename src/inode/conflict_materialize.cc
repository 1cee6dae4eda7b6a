// The text of a conflicted file: served from "conflicts" by inode number, or made on a miss from
// the whole contents of every side and base, fetched in parallel.
//
// The fetches run on a few threads started for this call (the calling thread is one of them),
// each taking the next unread id until none is left or one read has failed. A conflict with many
// sides therefore never starts a thread per side, and nothing is queued on a pool the caller
// itself may be occupying. After a failure no further read starts; the reads already under way
// finish (the service client bounds them) and are discarded.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "inode/conflict_text.h"
#include "inode/tulv_ll.h"
#include "util/alt_signal_stack.h"

namespace tulv::inode {

namespace {

// How many side reads run at once.
constexpr std::size_t kSideFetchParallelism = 4;

// The whole content of one side or base, with its index in the read list.
struct SideFetch {
  std::size_t index = 0;
  std::expected<data::BlobContent, data::DataError> content;
};

SideFetch conflict_side_fetch(const std::shared_ptr<data::TulvData>& data, const std::string& org,
                              const std::string& repo, const client::Oid& oid, std::size_t index) {
  return SideFetch{index, data->read_blob(org, repo, oid)};
}

// The reads of one materialisation: the slots filled by index, the first error, and the cursor
// the workers share.
class SideFetches {
 public:
  SideFetches(std::shared_ptr<data::TulvData> data, std::string org, std::string repo,
              std::vector<client::Oid> ids)
      : data_(std::move(data)),
        org_(std::move(org)),
        repo_(std::move(repo)),
        ids_(std::move(ids)),
        slots_(ids_.size()) {}

  // Takes ids until none is left or a read has failed.
  void work() {
    while (!failed_.load(std::memory_order_acquire)) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= ids_.size()) return;
      SideFetch fetched = conflict_side_fetch(data_, org_, repo_, ids_[i], i);
      std::lock_guard lock(mu_);
      if (!fetched.content) {
        if (!error_) error_ = std::move(fetched.content.error());
        failed_.store(true, std::memory_order_release);
        return;
      }
      slots_[fetched.index] = std::move(*fetched.content);
    }
  }

  // Runs `work` on up to `kSideFetchParallelism` threads, this one included, and waits for them.
  void run() {
    const std::size_t helpers = std::min(ids_.size(), kSideFetchParallelism) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back([this] {
          // A fault here is reported like one on any thread of the module.
          util::ensure_alt_signal_stack();
          work();
        });
      } catch (const std::system_error&) {
        // Fewer threads only means fewer reads at once; this thread reads what is left.
        break;
      }
    }
    work();
    for (std::thread& t : threads) t.join();
  }

  // Every slot, or the first error. Call after `run`.
  std::expected<std::vector<data::BlobContent>, data::DataError> take() {
    std::lock_guard lock(mu_);
    if (error_) return std::unexpected(std::move(*error_));
    for (const data::BlobContent& slot : slots_) {
      if (!slot) {
        return std::unexpected(data::DataError::fault(
            util::Fault::system("conflict side read ended without a result")));
      }
    }
    return std::move(slots_);
  }

 private:
  std::shared_ptr<data::TulvData> data_;
  std::string org_;
  std::string repo_;
  std::vector<client::Oid> ids_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::vector<data::BlobContent> slots_;  // guarded by mu_
  std::optional<data::DataError> error_;  // guarded by mu_
};

}  // namespace

std::expected<data::ConflictCache::Value, FsError> TulvLL::materialize_conflict(
    const std::vector<client::Oid>& adds, const std::vector<client::Oid>& removes, Ino ino) {
  auto cached = conflicts_->get(ino);
  if (!cached) return std::unexpected(FsError::internal(cached.error().to_string()));
  if (*cached) return std::move(**cached);

  // An entry that cannot be rendered is refused before anything is fetched for it.
  if (adds.empty() || adds.size() != removes.size() + 1) {
    return std::unexpected(FsError(data::DataError::fault(util::Fault::system(fmt::format(
        "malformed conflict: {} sides and {} bases (a conflict has one side more than it has "
        "bases)",
        adds.size(), removes.size())))));
  }

  auto place = resolve_org_repo(ino);
  if (!place) return std::unexpected(std::move(place.error()));

  std::vector<client::Oid> ids;
  ids.reserve(adds.size() + removes.size());
  ids.insert(ids.end(), adds.begin(), adds.end());
  ids.insert(ids.end(), removes.begin(), removes.end());
  SideFetches fetches(data_, std::move(place->first), std::move(place->second), std::move(ids));
  fetches.run();
  auto contents = fetches.take();
  if (!contents) return std::unexpected(FsError(std::move(contents.error())));

  // The renderer takes whole terms; the sides are copied out of the shared buffers once here.
  std::vector<std::string> sides;
  std::vector<std::string> bases;
  sides.reserve(adds.size());
  bases.reserve(removes.size());
  for (std::size_t i = 0; i < contents->size(); ++i) {
    (i < adds.size() ? sides : bases).push_back(*(*contents)[i]);
  }
  contents->clear();
  auto text = render_conflict_text(sides, bases);
  if (!text) return std::unexpected(std::move(text.error()));
  return conflicts_->insert(ino, std::make_shared<const std::string>(std::move(*text)));
}

}  // namespace tulv::inode
