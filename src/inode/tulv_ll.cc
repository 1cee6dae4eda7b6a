/*
 * Builds the inode file system object, tears it down, and stores its write buffer. The factory
 * runs in a fixed sequence: data layer, inode table with the root and one directory per
 * organisation, caches and stores, then the object itself, and last the write buffer, which needs
 * a handle on the finished object. Locals own each piece until the constructor takes them over, so
 * an early return releases whatever was made so far. An organisation whose client cannot be built
 * is recorded as failed and skipped, while the other failures checked here end construction.
 */
#include "inode/tulv_ll.h"

#include <fmt/format.h>

#include <set>

#include "client/service_client.h"
#include "inode/ll_log.h"
#include "inode/wal_link.h"
#include "storage/instance_storage.h"

namespace tulv::inode {

namespace {

// Used for the root, which has no parent and an empty name, and for organisation directories. The
// local backing marks a directory with no service tree behind it, and 0755 lets the owner write
// and everyone else list and enter.
InodeRecord directory_record(Ino ino, std::optional<Ino> parent, std::string name,
                             const data::CoreOptions& options, const util::Clock& clock) {
  InodeRecord r;
  r.attr.parent = parent;
  r.attr.crtime = clock.wall_now();
  r.attr.mtime = clock.wall_now();
  r.attr.ino = ino;
  r.attr.size = 0;
  r.attr.uid = options.uid;
  r.attr.gid = options.gid;
  r.attr.perm = 0755;
  r.attr.itype = InodeKind::Directory;
  r.name = std::move(name);
  r.backing = InodeBacking{InodeBacking::Local{}};
  return r;
}

FsError data_error(data::DataError e) { return FsError(std::move(e)); }

}  // namespace

// The initialisers follow the members' declaration order, which is the order C++ runs them in. The
// table arrives uniquely owned and becomes shared here, so that references can keep it alive after
// this object is gone.
TulvLL::TulvLL(data::CoreOptions options, RuntimeOptions runtime,
               std::shared_ptr<util::Clock> clock, std::shared_ptr<data::TulvData> data,
               std::shared_ptr<data::ConflictCache> conflicts,
               std::shared_ptr<data::Prefetcher> prefetcher,
               std::unique_ptr<storage::EphemeralStore> ephemeral,
               std::unique_ptr<InodeTable> table)
    : options_(std::move(options)),
      ephemeral_(std::move(ephemeral)),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      data_(std::move(data)),
      conflicts_(std::move(conflicts)),
      table_(std::move(table)),
      prefetcher_(std::move(prefetcher)) {}

TulvLL::~TulvLL() {
  // References may still share the table: it keeps for them only the records they count on.
  table_->itable().retain([](Ino, const InodeRecord& r) { return r.refcount > 0; });
  // Name pairs and pending content go even for inodes whose records were kept, since the table
  // itself may outlive this object.
  table_->children().clear();
  table_->pending_content().clear();
}

std::expected<std::shared_ptr<TulvLL>, FsError> TulvLL::new_with_runtime_options(
    data::CoreOptions options, RuntimeOptions runtime, Env env) {
  auto span = enter_debug_span(
      [] { return log::Span::create(log::Level::Debug, "new_with_runtime_options", kLlTarget); });
  std::shared_ptr<util::Clock> clock = env.clock ? env.clock : util::Clock::real();

  // The steps run in a lambda called on the spot, so that every early return passes through the
  // one `logged` call below. It captures by reference and moves out of `options` and `env`, so
  // neither may be read after the step that moves it.
  auto built = [&]() -> std::expected<std::shared_ptr<TulvLL>, FsError> {
    // 1. The data layer.
    auto data = data::TulvData::create(options, env.data);
    if (!data) return std::unexpected(data_error(std::move(data.error())));

    // 2. The root.
    auto table = std::make_unique<InodeTable>();
    // The root must draw the first number: the organisations below name `kRootIno` as their
    // parent, not this variable.
    const Ino root = table->next_ino();
    if (!table->insert_new(directory_record(root, std::nullopt, "", options, *clock))) {
      return std::unexpected(FsError::internal("failed to insert root inode into itable"));
    }

    // 3. The organisations, each numbered before its client is built, so a failed client leaves
    //    its number unused.
    for (const data::OrgConfig& org : options.orgs) {
      // If the second of three organisations fails, the third still gets the number it would have
      // had with all three working.
      const Ino ino = table->next_ino();
      auto client = client::build_org_client(org.api_key, options.api_base_url, options.vcs_url);
      if (!client) {
        TULV_ERROR(kLlTarget,
                   fmt::format("failed to create a tulv client for org {}. skipping...", org.name));
        (*data)->add_failed_org(org.name, client.error().to_string());
        continue;
      }
      std::set<std::string> read_only;
      for (const data::RepoSpec& spec : org.repos) {
        if (spec.read_only) read_only.insert(spec.name);
      }
      if (!table->insert_new(directory_record(ino, kRootIno, org.name, options, *clock))) {
        return std::unexpected(FsError::internal(
            fmt::format("failed to insert org inode for {} into itable", org.name)));
      }
      // Reached only with a working client and a stored record, so a skipped organisation has no
      // entry in this index.
      table->orgs().insert(ino, org.name);
      (*data)->add_org_sync(org.name, std::move(*client), org.mounted, read_only);
    }

    // 4-6. The "conflicts" cache's sizes, the prefetcher, the cache itself.
    data::CacheSizes conflict_sizes =
        data::conflict_cache_sizes(options.memory_cache, options.disk_cache);
    std::shared_ptr<data::Prefetcher> prefetcher;
    if (options.prefetch_enabled) {
      // The prefetcher takes its own share of the data layer here, before `*data` is moved into
      // the constructor. With prefetching off the pointer stays null.
      prefetcher = data::Prefetcher::create(options.prefetch_config(), *data,
                                            data::Prefetcher::default_budget(**data));
    }
    auto conflicts = data::build_conflict_cache(conflict_sizes);
    if (!conflicts) {
      return std::unexpected(
          data_error(data::DataError::fault(util::Fault::system(conflicts.error().to_string()))));
    }

    // 7-9. The ephemeral store, then the write buffer's heap: in this order they take their
    //      temporary directories' sequence numbers.
    auto ephemeral = storage::open_ephemeral_store(options);
    if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
    auto wal_storage = storage::open_wal_storage(options);
    if (!wal_storage) return std::unexpected(std::move(wal_storage.error()));

    // 10-11. The watch channel is a member; assemble.
    std::shared_ptr<TulvLL> ll(new TulvLL(std::move(options), runtime, clock, std::move(*data),
                                          std::move(*conflicts), std::move(prefetcher),
                                          std::move(*ephemeral), std::move(table)));
    // This cannot happen in the constructor, because no `shared_ptr` owns the object until the
    // line above has finished.
    ll->table_->set_owner(ll);
    ll->before_tree_ids_ = std::move(env.before_tree_ids);
    ll->before_local_lookup_ = std::move(env.before_local_lookup);

    // 12-14. The write buffer over a weak handle, its sweeper, and the buffer stored.
    auto wal =
        storage::WriteWal::create(std::move(wal_storage->heap), std::move(wal_storage->config),
                                  std::make_shared<WalLink>(ll), clock);
    // Without its sweeper the buffer would keep idle content on this machine indefinitely.
    if (auto swept = storage::LeakyBucket::start(wal, ll->runtime_.task_spawner,
                                                 std::move(env.sweeper_hooks));
        !swept) {
      return std::unexpected(FsError(util::Fault::system(swept.error().to_string())));
    }
    if (auto set = ll->set_file_wal(std::move(wal)); !set) return std::unexpected(set.error());
    return ll;
  }();
  return logged(std::move(built));
}

std::expected<void, FsError> TulvLL::set_file_wal(std::shared_ptr<storage::WriteWal> wal) {
  std::shared_ptr<storage::WriteWal> refused;
  {
    std::lock_guard lock(file_wal_mu_);
    if (!file_wal_) {
      file_wal_ = std::move(wal);
      // The release store pairs with the acquire load in `file_wal()`, so a reader that sees the
      // pointer without the lock also sees the finished buffer. The pointer stays valid because
      // `file_wal_` is never replaced once set.
      file_wal_raw_.store(file_wal_.get(), std::memory_order_release);
      return {};
    }
    refused = std::move(wal);
  }
  // The refused buffer goes after the lock: its entries release their pins.
  refused.reset();
  return std::unexpected(FsError::internal("file_wal already initialized"));
}

}  // namespace tulv::inode
