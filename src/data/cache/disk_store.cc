/*
 * Keeps cache values as one file each in a locked directory and serves them back whole or as a
 * window. A write passes from `reserve`, which parks the value in `pending_`, through `write`,
 * which fills a temporary file, renames it and then commits to `index_` and `lru_` if its
 * reservation still stands. A read passes from `lookup` to `open_entry`, which checks the trailer
 * and may keep the descriptor in `files_`, then to `read_bytes`. The sequence number ties these
 * steps together: it names the file, and a step that finds another number for the key leaves the
 * index alone. Obsolete files and values gather in `Garbage` and are let go only after the mutex
 * is released.
 */
#include "data/cache/disk_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "data/blob_range.h"
#include "util/log.h"

namespace tulv::data {
namespace {

constexpr const char* kTarget = "tulvfs_core::tulv_data::cache";
constexpr std::uint32_t kMagic = 0x43564c54;  // "TLVC"
// `header_problem` refuses any other version, so raising this after a layout change makes recovery
// drop the older files instead of misreading them.
constexpr std::uint16_t kVersion = 2;
// A name such as "tmp-5" holds no dot, so it can never be taken for an entry name.
constexpr const char* kTmpPrefix = "tmp-";

// The trailer's bytes exactly as they lie in the file, in host byte order. The reserved fields
// fill what would otherwise be padding, so the check never hashes indeterminate bytes.
struct Header {
  std::uint32_t magic = kMagic;
  std::uint16_t version = kVersion;
  std::uint8_t codec = 0;
  std::uint8_t reserved0 = 0;
  std::uint32_t key_len = 0;
  std::uint32_t reserved1 = 0;
  std::uint64_t raw_len = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t seq = 0;
  std::uint64_t check = 0;
};
// The fields add up to 4+2+1+1+4+4+4*8 = 48 bytes. A new field that breaks this sum would shift
// every offset computed from the end of the file.
static_assert(sizeof(Header) == DiskStore::kHeaderSize);

// FNV-1a over `n` bytes, starting from `h`. Passing one call's result to the next hashes several
// pieces as if they were contiguous.
std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Hashes the 40 bytes before `check`, then the key. All other fields must be set before this is
// called, or the stored check will not match on reading.
std::uint64_t header_check(const Header& h, std::string_view key) {
  std::uint64_t v = fnv1a(0xcbf29ce484222325ULL, &h, offsetof(Header, check));
  return fnv1a(v, key.data(), key.size());
}

// Why a header does not describe the entry it should, or empty when it does.
std::string header_problem(const Header& h, std::string_view expected_key,
                           std::string_view found_key, std::uint64_t file_size,
                           std::optional<std::uint64_t> seq) {
  // The first mismatch found is the reason reported. Magic and version come first because the
  // other fields mean nothing in a foreign layout.
  if (h.magic != kMagic || h.version != kVersion) return "not an entry file";
  if (h.codec > static_cast<std::uint8_t>(Compression::Lz4)) return "unknown codec";
  if (h.key_len != expected_key.size()) return "key length differs";
  if (header_check(h, found_key) != h.check) return "header check fails";
  if (found_key != expected_key) return "key differs";
  // The caller passes the number from the file name or the index, so a file renamed to another
  // sequence is caught here.
  if (seq && h.seq != *seq) return "sequence number differs";
  // The three parts must fill the file exactly: a 2-byte key and 100 stored bytes need a file of
  // 48+2+100 = 150 bytes.
  if (DiskStore::kHeaderSize + h.key_len + h.stored_len != file_size) return "torn entry";
  return {};
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte from 0x80 up held in a signed char would shift to a negative
  // index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts only what `to_hex` produces: an even number of digits, lower case only. An empty input
// gives an empty key, not a failure.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Drops the `n` bytes a short transfer moved from the front of the iovecs.
void advance_iovecs(iovec*& iov, int& iovcnt, ssize_t n) {
  // With lengths 10, 5 and 48 and n = 12, the first iovec is dropped, n becomes 2, and the second
  // then starts 2 bytes in with 3 left. The `>=` also drops empty iovecs when n is 0.
  while (iovcnt > 0 && static_cast<std::size_t>(n) >= iov->iov_len) {
    n -= static_cast<ssize_t>(iov->iov_len);
    ++iov;
    --iovcnt;
  }
  if (iovcnt > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= static_cast<std::size_t>(n);
  }
}

// Reads exactly the iovecs' total, looping over short reads; returns the bytes read.
ssize_t preadv_full(int fd, iovec* iov, int iovcnt, off_t offset) {
  ssize_t total = 0;
  while (iovcnt > 0) {
    ssize_t n = ::preadv(fd, iov, iovcnt, offset);
    // A real failure returns -1 even if earlier rounds moved bytes, with errno left for the caller
    // to read.
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    total += n;
    offset += n;
    advance_iovecs(iov, iovcnt, n);
  }
  return total;
}

// Writes all iovecs from the start of the file and uses them up on the way. On false, errno holds
// the cause and part of the data may already be in the file, so the caller must remove it.
bool pwritev_full(int fd, iovec* iov, int iovcnt) {
  off_t offset = 0;
  while (iovcnt > 0) {
    ssize_t n = ::pwritev(fd, iov, iovcnt, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += n;
    advance_iovecs(iov, iovcnt, n);
  }
  return true;
}

// Owns a descriptor for one scope, so every early return closes it. A negative value means nothing
// is owned, which lets a failed open be wrapped and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean a failed write).
  int close() { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor over; this no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// Key "ab" with sequence 7 gives "6162.7". Hex keeps slashes and dots of the key out of the name,
// so the first dot always separates the two parts.
std::string DiskStore::file_name(std::string_view key, std::uint64_t seq) {
  return fmt::format("{}.{}", to_hex(key), seq);
}

DiskStore::DiskStore(DiskStoreOptions options, DirLock lock)
    : options_(std::move(options)), lock_(std::move(lock)) {}

// Members go in reverse order of declaration, so the kept descriptors are closed before `lock_`
// gives up the directory.
DiskStore::~DiskStore() = default;

// The lock is taken before anything in the directory is touched, since both wiping and recovery
// delete files that another holder could be using.
std::expected<std::shared_ptr<DiskStore>, CacheError> DiskStore::open(DiskStoreOptions options) {
  auto lock = DirLock::try_acquire(options.dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A busy directory is a success holding a null pointer, so callers must test the pointer as well
  // as the result.
  if (!*lock) return std::shared_ptr<DiskStore>();
  std::shared_ptr<DiskStore> store(new DiskStore(std::move(options), std::move(**lock)));
  if (store->options_.wipe_on_open) {
    store->wipe();
  } else if (auto r = store->recover(); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::lock_guard g(store->mu_);
  store->publish_gauges_locked();
  return store;
}

void DiskStore::wipe() {
  // The non-throwing advance: a directory that fails mid-walk ends the walk, not the process.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(options_.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The lock belongs to the open file, not to its name. If the name were removed, another opener
    // could create a new "LOCK" file and lock that one too.
    if (it->path().filename() == DirLock::kFileName) continue;
    // A separate error code, so one entry that cannot be removed does not end the loop through
    // `ec`.
    std::error_code rm_ec;
    std::filesystem::remove_all(it->path(), rm_ec);
  }
}

// Works in two passes: the first reads and checks each candidate file without `mu_`, the second
// builds the index from the survivors under it. Files to be deleted collect in `junk` and go at
// the very end.
std::expected<void, CacheError> DiskStore::recover() {
  struct Found {
    std::string key;
    std::uint64_t seq;
    std::uint64_t size;
    std::filesystem::path path;
  };
  std::vector<Found> found;
  Garbage junk;
  std::error_code ec;
  std::filesystem::directory_iterator it(options_.dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& de = *it;
    std::string name = de.path().filename().string();
    if (name == DirLock::kFileName) continue;
    if (name.starts_with(kTmpPrefix)) {
      junk.files.push_back(de.path());  // a write that never reached its rename
      continue;
    }
    auto dot = name.find('.');
    if (dot == std::string::npos) continue;  // not ours; left alone
    // For "6162.7" this decodes the key "ab", and the part after the dot is parsed as sequence 7.
    auto key = from_hex(std::string_view(name).substr(0, dot));
    std::uint64_t seq = 0;
    auto tail = std::string_view(name).substr(dot + 1);
    auto [p, perr] = std::from_chars(tail.data(), tail.data() + tail.size(), seq);
    // The number must reach the end of the name. Names that do not parse, such as "notes.txt",
    // belong to someone else and are left in place.
    if (!key || perr != std::errc() || p != tail.data() + tail.size()) continue;

    Fd fd(::open(de.path().c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    Header h;
    std::string key_bytes(key->size(), '\0');
    // Same order as in the file: key bytes, then the trailer struct. For a 150-byte file with a
    // 2-byte key, the last 50 bytes are read from offset 100.
    iovec iov[2] = {{key_bytes.data(), key_bytes.size()}, {&h, sizeof h}};
    const std::uint64_t trailer = kHeaderSize + key_bytes.size();
    // The order of the tests matters: the size is compared with `trailer` before the subtraction,
    // which would otherwise go below zero for a short file.
    bool ok = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 &&
              static_cast<std::uint64_t>(st.st_size) >= trailer &&
              preadv_full(fd.get(), iov, 2, static_cast<off_t>(st.st_size - trailer)) ==
                  static_cast<ssize_t>(trailer);
    std::string why =
        ok ? header_problem(h, *key, key_bytes, static_cast<std::uint64_t>(st.st_size), seq)
           : "unreadable";
    if (!why.empty()) {
      TULV_WARN(kTarget, "dropping corrupt disk cache entry", {"cache", options_.name},
                {"file", de.path().string()}, {"reason", why});
      junk.files.push_back(de.path());
      continue;
    }
    found.push_back({std::move(*key), seq, static_cast<std::uint64_t>(st.st_size), de.path()});
  }
  // A listing that broke off fails the whole opening. Nothing has been deleted or indexed by then,
  // so a later attempt starts from the same directory.
  if (ec) return std::unexpected(CacheError::io("list " + options_.dir.string(), ec.value()));

  // Oldest writes first, so the LRU list ends with the newest at its front and a later
  // sequence of one key replaces an earlier one.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.seq < b.seq; });
  std::uint64_t max_seq = 0;
  {
    std::lock_guard g(mu_);
    for (auto& f : found) {
      max_seq = std::max(max_seq, f.seq);
      // If a key has files 3 and 9, file 3 is indexed first, then taken out here and added to
      // `junk` when 9 comes up.
      erase_entry_locked(f.key, junk);
      lru_.push_front(f.key);
      index_.emplace(f.key, Entry{f.seq, f.size, lru_.begin()});
      usage_.fetch_add(f.size, std::memory_order_relaxed);
    }
    // The capacity may have shrunk since the last run.
    while (usage_.load(std::memory_order_relaxed) > options_.capacity && !lru_.empty()) {
      erase_entry_locked(lru_.back(), junk);
    }
  }
  // New writes start above every recovered number, so their files cannot collide with kept ones
  // and they win over them in the next recovery.
  next_seq_.store(max_seq + 1, std::memory_order_relaxed);
  // Runs before `open` hands the store out, so leftovers are unlinked before any write can want
  // the same temporary name.
  dispose(junk);
  return {};
}

// Runs when the last holder lets go, so a reader still using the descriptor keeps it valid after
// the entry has been evicted.
DiskStore::OpenFile::~OpenFile() { ::close(fd); }

std::expected<std::shared_ptr<DiskStore::OpenFile>, CacheError> DiskStore::open_entry(
    const std::string& key, const Lookup& found) {
  const std::string name = file_name(key, found.seq);
  {
    std::lock_guard g(files_mu_);
    // The name includes the sequence number, so a descriptor of an older write is never returned
    // for a newer one.
    if (auto it = files_index_.find(name); it != files_index_.end()) {
      files_.splice(files_.begin(), files_, it->second);
      return it->second->second;
    }
  }
  Fd fd(::open((options_.dir / name).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, because the calls that build the path for the message could change errno.
    const int err = errno;
    if (err != ENOENT) {
      return std::unexpected(CacheError::io("open " + (options_.dir / name).string(), err));
    }
    // Evicted, replaced or removed since the lookup: its file went with it, which is no fault.
    if (is_current(key, found.seq)) drop_corrupt(key, found.seq, "entry file is missing");
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(CacheError::io("stat " + (options_.dir / name).string(), errno));
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t trailer = kHeaderSize + key.size();
  // The second test keeps the offset computed below from going under zero.
  if (file_size != found.file_size || file_size < trailer) {
    drop_corrupt(key, found.seq, "torn entry");
    return nullptr;
  }
  Header h;
  std::string key_bytes(key.size(), '\0');
  iovec iov[2] = {{key_bytes.data(), key_bytes.size()}, {&h, sizeof h}};
  const ssize_t got = preadv_full(fd.get(), iov, 2, static_cast<off_t>(file_size - trailer));
  if (got < 0) {
    return std::unexpected(CacheError::io("read " + (options_.dir / name).string(), errno));
  }
  // Trailer bytes count too, so the first read of an entry adds more than its value's length.
  bytes_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  std::string why = static_cast<std::uint64_t>(got) != trailer
                        ? "torn entry"
                        : header_problem(h, key, key_bytes, file_size, found.seq);
  // The value may be meaningless here; it is used only once `why` is known to be empty, when the
  // codec has been range-checked.
  const auto codec = static_cast<Compression>(h.codec);
  // `read_range` clips an uncompressed window by `raw_len` but reads stored bytes, so the two must
  // agree or a window could run into the key and trailer.
  if (why.empty() && codec == Compression::None && h.raw_len != h.stored_len) {
    why = "raw length differs";
  }
  if (!why.empty()) {
    drop_corrupt(key, found.seq, why);
    return nullptr;
  }

  // The descriptor is released only after the object exists. If the allocation throws, `fd` still
  // owns it and closes it.
  auto file = std::make_shared<OpenFile>(fd.get(), codec, h.stored_len, h.raw_len);
  fd.release();
  std::shared_ptr<OpenFile> dropped;  // closed after the lock
  std::lock_guard g(files_mu_);
  if (files_index_.contains(name)) return file;  // another reader kept its own
  files_.emplace_front(name, file);
  files_index_[name] = files_.begin();
  // The 17th file pushes out the least recently used one. Readers still holding that one can
  // finish, since they share its ownership.
  if (files_.size() > kMaxOpenFiles) {
    dropped = std::move(files_.back().second);
    files_index_.erase(files_.back().first);
    files_.pop_back();
  }
  return file;
}

std::expected<std::optional<std::string>, CacheError> DiskStore::read_bytes(const std::string& key,
                                                                            const Lookup& found,
                                                                            const OpenFile& file,
                                                                            std::uint64_t at,
                                                                            std::uint64_t n) {
  std::string out;
  ssize_t got = 0;
  int read_errno = 0;
  // The size argument of the callback is not relied on: some library versions pass the
  // allocated capacity there.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    iovec iov{p, n};
    // Each call gives its own offset, so threads sharing the descriptor do not disturb each other.
    // An empty value makes no system call.
    got = n == 0 ? 0 : preadv_full(file.fd, &iov, 1, static_cast<off_t>(at));
    // Captured inside the callback, before the string's own work can overwrite it.
    read_errno = errno;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  });
  if (got < 0) {
    return std::unexpected(
        CacheError::io("read " + (options_.dir / file_name(key, found.seq)).string(), read_errno));
  }
  bytes_read_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  // The trailer was checked at opening, so end of file before `n` bytes means the file has been
  // shortened since.
  if (static_cast<std::uint64_t>(got) != n) {
    drop_corrupt(key, found.seq, "torn entry");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

// Reads the stored bytes from offset 0 and decodes them if a codec was used. `found` must come
// from an `OnDisk` lookup, as its sequence and size pick and verify the file.
std::expected<std::optional<std::string>, CacheError> DiskStore::read(const std::string& key,
                                                                      const Lookup& found) {
  auto file = open_entry(key, found);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>();
  const OpenFile& f = **file;
  auto stored = read_bytes(key, found, f, 0, f.stored_len);
  // One exit for three cases: an error, a miss, and plain bytes that need no decoding.
  if (!stored || !*stored || f.codec == Compression::None) return stored;
  auto raw = decompress(f.codec, **stored, f.raw_len);
  if (!raw) {
    drop_corrupt(key, found.seq, raw.error().message());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*raw));
}

std::expected<std::optional<std::string>, CacheError> DiskStore::read_range(const std::string& key,
                                                                            const Lookup& found,
                                                                            std::uint64_t offset,
                                                                            std::uint64_t length) {
  auto file = open_entry(key, found);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::string>();
  const OpenFile& f = **file;
  if (f.codec != Compression::None) {
    // A compressed frame is decoded from its start: the window is cut from the whole value.
    auto whole = read(key, found);
    if (!whole || !*whole) return whole;
    return std::optional<std::string>(cut_range(**whole, offset, length));
  }
  // The stored value starts at offset 0, so an offset into the value is also the file offset.
  // Clipping first means a short read can only mean a damaged file.
  const ByteWindow w = clip_window(f.raw_len, offset, length);
  return read_bytes(key, found, f, w.begin, w.size());
}

void DiskStore::forget_file(const std::string& name, Garbage& garbage) {
  std::lock_guard g(files_mu_);
  auto it = files_index_.find(name);
  if (it == files_index_.end()) return;
  // The descriptor is moved out, not closed here, so `close` runs in `dispose` with no mutex held.
  // `garbage` can hold it because its pointers are untyped.
  garbage.values.push_back(std::move(it->second->second));
  files_.erase(it->second);
  files_index_.erase(it);
}

void DiskStore::erase_entry_locked(const std::string& key, Garbage& out) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const std::string name = file_name(key, it->second.seq);
  forget_file(name, out);  // an unlinked file's blocks are freed only once no descriptor holds it
  // Only the path is noted. The file stays on disk until the caller disposes of `out`.
  out.files.push_back(options_.dir / name);
  usage_.fetch_sub(it->second.size, std::memory_order_relaxed);
  // `key` may refer to this very list node, as when the caller passes `lru_.back()`. It must not
  // be used after this line, which is why the name is built earlier and the index is erased by
  // iterator.
  lru_.erase(it->second.lru);
  index_.erase(it);
}

void DiskStore::publish_gauges_locked() {
  if (options_.usage_gauge) options_.usage_gauge->set(usage_.load(std::memory_order_relaxed));
  if (options_.entries_gauge) options_.entries_gauge->set(index_.size());
}

// Counts as a use: a hit on disk moves to the front of `lru_`. The returned sequence number fixes
// which file a later read opens, even if the key is rewritten in between.
DiskStore::Lookup DiskStore::lookup(const std::string& key) {
  std::lock_guard g(mu_);
  // Pending comes first, because an older entry of the key stays in the index until the new write
  // commits and would give a stale value.
  if (auto p = pending_.find(key); p != pending_.end()) {
    return Lookup{Lookup::Kind::Pending, p->second.value, 0, 0};
  }
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return Lookup{Lookup::Kind::OnDisk, nullptr, it->second.seq, it->second.size};
}

void DiskStore::drop_corrupt(const std::string& key, std::uint64_t seq, std::string_view why) {
  TULV_WARN(kTarget, "dropping corrupt disk cache entry", {"cache", options_.name},
            {"file", (options_.dir / file_name(key, seq)).string()}, {"reason", why});
  Garbage garbage;
  {
    std::lock_guard g(mu_);
    auto it = index_.find(key);
    // A newer write may have committed since the bad read. Its entry has another sequence number
    // and stays.
    if (it != index_.end() && it->second.seq == seq) erase_entry_locked(key, garbage);
    publish_gauges_locked();
  }
  // Covers the case where the entry was already gone or replaced, so the erase above did not reach
  // this descriptor.
  forget_file(file_name(key, seq), garbage);
  // The file of a newer write has another name, so this never removes a good entry.
  if (garbage.files.empty()) garbage.files.push_back(options_.dir / file_name(key, seq));
  dispose(garbage);
}

// Replaces the key's earlier reservation, if there is one. If 7 was pending and 8 takes its place,
// `write` for 7 later finds 8 in the slot and discards its own file.
std::uint64_t DiskStore::reserve(const std::string& key, std::shared_ptr<const void> value,
                                 Garbage& garbage) {
  std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard g(mu_);
  auto& slot = pending_[key];
  // The old value goes to the caller, so its destructor does not run under `mu_`.
  if (slot.value) garbage.values.push_back(std::move(slot.value));
  slot = Pending{seq, std::move(value)};
  return seq;
}

std::expected<void, CacheError> DiskStore::write(const std::string& key, std::uint64_t seq,
                                                 std::string_view raw) {
  // Every exit that keeps nothing must call this, or `lookup` would go on serving the pending
  // value and holding its memory. It leaves a newer reservation of the key alone.
  auto cancel = [&] {
    std::shared_ptr<const void> dropped;  // released after the lock
    std::lock_guard g(mu_);
    auto p = pending_.find(key);
    if (p != pending_.end() && p->second.seq == seq) {
      dropped = std::move(p->second.value);
      pending_.erase(p);
    }
  };
  // Declared outside the branch because `stored` may view it until the file is written.
  std::string compressed;
  std::string_view stored = raw;
  if (options_.compression != Compression::None) {
    auto c = compress(options_.compression, raw);
    if (!c) {
      cancel();
      return std::unexpected(std::move(c.error()));
    }
    compressed = std::move(*c);
    stored = compressed;
  }
  const std::uint64_t total = kHeaderSize + key.size() + stored.size();
  // With a capacity of 1000 and a 10-byte key, 942 stored bytes still fit (48+10+942 = 1000) and
  // 943 do not. Skipping the write counts as success.
  if (total > options_.capacity) {
    cancel();  // could never fit; keeping it would only empty the store
    return {};
  }
  Header h;
  h.codec = static_cast<std::uint8_t>(options_.compression);
  h.key_len = static_cast<std::uint32_t>(key.size());
  h.raw_len = raw.size();
  h.stored_len = stored.size();
  h.seq = seq;
  // Computed last, since it covers every field set above.
  h.check = header_check(h, key);

  auto tmp = options_.dir / fmt::format("{}{}", kTmpPrefix, seq);
  auto final_path = options_.dir / file_name(key, seq);
  {
    // The sequence number makes the name unique within the store, and `O_EXCL` turns an unexpected
    // leftover into an error instead of writing over it.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      int err = errno;
      cancel();
      return std::unexpected(CacheError::io("create " + tmp.string(), err));
    }
    // The casts are needed because iovec has no const form; a write only reads the buffers.
    iovec iov[3] = {{const_cast<char*>(stored.data()), stored.size()},
                    {const_cast<char*>(key.data()), key.size()},
                    {&h, sizeof h}};
    bool ok = pwritev_full(fd.get(), iov, 3);
    // Taken before `close`, which may set errno itself. It is used only if a step failed.
    int err = errno;
    if (fd.close() != 0 && ok) {
      ok = false;
      err = errno;
    }
    // The rename runs only after a complete write and a successful close. Any failure removes the
    // temporary file and the reservation.
    if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
      if (ok) err = errno;
      ::unlink(tmp.c_str());
      cancel();
      return std::unexpected(CacheError::io("write " + final_path.string(), err));
    }
  }

  Garbage files;
  {
    std::lock_guard g(mu_);
    auto p = pending_.find(key);
    // The file already has its final name here, but no lookup can find it until it is indexed, so
    // deleting it harms no reader.
    if (p == pending_.end() || p->second.seq != seq) {
      files.files.push_back(final_path);  // overtaken by a newer write or an invalidation
    } else {
      files.values.push_back(std::move(p->second.value));
      pending_.erase(p);
      // Must come before the insertion: `emplace` does nothing for a key that is already present.
      // The old file has a different name, so the new one is not affected.
      erase_entry_locked(key, files);
      lru_.push_front(key);
      index_.emplace(key, Entry{seq, total, lru_.begin()});
      usage_.fetch_add(total, std::memory_order_relaxed);
      // The new entry is at the front and fits by itself, so eviction takes only older ones from
      // the back and stops before reaching it.
      while (usage_.load(std::memory_order_relaxed) > options_.capacity && lru_.size() > 1) {
        erase_entry_locked(lru_.back(), files);
      }
      publish_gauges_locked();
    }
  }
  dispose(files);
  return {};
}

// Clears both places under one lock, so no lookup sees one without the other. A write in flight
// then finds no reservation at commit and deletes its own file.
void DiskStore::invalidate(const std::string& key, Garbage& garbage) {
  std::lock_guard g(mu_);
  if (auto p = pending_.find(key); p != pending_.end()) {
    garbage.values.push_back(std::move(p->second.value));
    pending_.erase(p);
  }
  erase_entry_locked(key, garbage);
  publish_gauges_locked();
}

// A pending reservation does not count: this is false for a new `seq` until `write` has committed
// it.
bool DiskStore::is_current(const std::string& key, std::uint64_t seq) {
  std::lock_guard g(mu_);
  auto it = index_.find(key);
  return it != index_.end() && it->second.seq == seq;
}

// Must be called with no store mutex held, as it does file I/O and may run value destructors or
// close descriptors. Failed unlinks are ignored, and the emptied `garbage` can be used again.
void DiskStore::dispose(Garbage& garbage) {
  for (const auto& f : garbage.files) ::unlink(f.c_str());
  garbage.files.clear();
  garbage.values.clear();
}

// Counts committed entries only; values still waiting for their write are left out.
std::size_t DiskStore::entry_count() const {
  std::lock_guard g(mu_);
  return index_.size();
}

}  // namespace tulv::data
