#pragma once

// The disk part of a hybrid cache: one file per entry in the cache's directory, bounded in bytes
// with least-recently-used eviction, its index rebuilt from the directory when reopened.
//
// Entry files: the stored value first (so reading it copies from page-aligned file offsets),
// then the key bytes, then a fixed trailer (magic, version, codec, key length, raw and stored
// lengths, the write sequence number and a check over the trailer and key). A file is written
// under a temporary name and renamed into place, so a reader never sees a half-written entry
// under an entry name; a file whose length or trailer does not
// match (a crash mid-flight, a truncation, foreign bytes) is detected on recovery or on read and
// dropped. Each write has its own sequence number in its file name, so two writes of one key
// never touch the same file and the later sequence wins on recovery.
//
// Writes go through a pending state: `reserve` records the value (served by `lookup` meanwhile)
// and a sequence number; `write` does the I/O and commits only if that reservation is still the
// key's latest. `invalidate` cancels pending writes and drops the file, so a removal or a newer
// insert always wins over a write already in flight.
//
// Lifetime: shared by its cache and by any thread still writing evicted entries; the directory
// lock goes with the last of them, so every reserved write lands before another user can open
// the directory.
//
// Reads: an entry file is checked (length, trailer, key) once when it is opened; its descriptor is
// then kept for later reads, which read only the bytes they need: `read` the stored value,
// `read_range` a window of it. An entry file removed between `lookup` and its opening (an
// eviction or a newer write got there first) is a plain miss.
//
// Thread-safety: all operations may run from any thread. `mu_` guards only index bookkeeping;
// no file is opened, written, renamed or unlinked while it is held. Operations that a caller
// runs under its own lock (`reserve`, `invalidate`, `is_current`, `lookup`) do no I/O; the files
// they make obsolete and the values they let go come back as `Garbage` for the caller to dispose
// of once unlocked.
// Lock order: a memory shard's lock, then `mu_`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/cache/cache_error.h"
#include "data/cache/cache_metrics.h"
#include "data/cache/compression.h"
#include "data/cache/dir_lock.h"

namespace tulv::data {

struct DiskStoreOptions {
  std::string name;  // the cache's name, for log events
  std::filesystem::path dir;
  std::uint64_t capacity = 0;  // bytes of entry files, headers included
  Compression compression = Compression::None;
  // Delete every entry at opening instead of recovering them.
  bool wipe_on_open = false;
  std::shared_ptr<Gauge> usage_gauge;    // optional
  std::shared_ptr<Gauge> entries_gauge;  // optional
};

class DiskStore {
 public:
  // Files that bookkeeping made obsolete and values it let go; `dispose` them once unlocked.
  struct Garbage {
    std::vector<std::filesystem::path> files;
    std::vector<std::shared_ptr<const void>> values;
  };
  static void dispose(Garbage& garbage);

  struct Lookup {
    enum class Kind { Miss, Pending, OnDisk };
    Kind kind = Kind::Miss;
    std::shared_ptr<const void> pending_value;  // Pending: the value awaiting its write
    std::uint64_t seq = 0;                      // OnDisk: the entry's sequence number
    std::uint64_t file_size = 0;                // OnDisk
  };

  // Takes the directory's lock (the directory must exist), then recovers or wipes it. None when
  // another holder has the lock: the caller then runs without a disk part.
  static std::expected<std::shared_ptr<DiskStore>, CacheError> open(DiskStoreOptions options);

  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;
  ~DiskStore();

  Lookup lookup(const std::string& key);
  // Reads and decodes an `OnDisk` entry found by `lookup`. A torn or corrupt file is dropped and
  // reads as none, as does an entry that went since the lookup; a failing read that is not about
  // the entry's bytes is an error.
  std::expected<std::optional<std::string>, CacheError> read(const std::string& key,
                                                             const Lookup& found);
  // The window of `length` bytes (0: to the end) from `offset` of the entry's value, clipped as
  // `cut_range` clips; only the window is read from the file when the entry is stored
  // uncompressed. Misses and errors as for `read`.
  std::expected<std::optional<std::string>, CacheError> read_range(const std::string& key,
                                                                   const Lookup& found,
                                                                   std::uint64_t offset,
                                                                   std::uint64_t length);

  // Starts a write of `key`; `value` is served by `lookup` until the write commits or is
  // superseded. Returns the sequence number to pass to `write`.
  std::uint64_t reserve(const std::string& key, std::shared_ptr<const void> value,
                        Garbage& garbage);
  // Writes `raw` as the entry of `key` for reservation `seq`. An entry larger than the whole
  // capacity, or a reservation overtaken by a newer one or by `invalidate`, is not kept.
  std::expected<void, CacheError> write(const std::string& key, std::uint64_t seq,
                                        std::string_view raw);
  // Forgets the key: cancels pending writes and drops its entry.
  void invalidate(const std::string& key, Garbage& garbage);
  // Whether the key's entry on disk is the one written under `seq`.
  bool is_current(const std::string& key, std::uint64_t seq);

  std::uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  // Bytes read from entry files since opening (recovery excluded), for tests and diagnostics.
  std::uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return options_.capacity; }
  std::size_t entry_count() const;
  const std::filesystem::path& dir() const { return options_.dir; }

  // The file name of an entry: the key in lower-case hex, a dot, the sequence number.
  static std::string file_name(std::string_view key, std::uint64_t seq);
  static constexpr std::size_t kHeaderSize = 48;  // the fixed trailer's size

 private:
  struct Entry {
    std::uint64_t seq;
    std::uint64_t size;
    std::list<std::string>::iterator lru;  // position in lru_
  };
  struct Pending {
    std::uint64_t seq;
    std::shared_ptr<const void> value;
  };

  DiskStore(DiskStoreOptions options, DirLock lock);
  std::expected<void, CacheError> recover();
  void wipe();
  // Removes `key`'s entry from the index; the caller holds mu_.
  void erase_entry_locked(const std::string& key, Garbage& out);
  void publish_gauges_locked();
  // Drops the entry if it is still the one written under `seq`, and deletes its file.
  void drop_corrupt(const std::string& key, std::uint64_t seq, std::string_view why);

  // An open descriptor of one checked entry file. An entry file never changes after its rename,
  // so a descriptor and what its trailer said stay right for its (key, sequence) for as long as
  // it is open.
  struct OpenFile {
    OpenFile(int f, Compression c, std::uint64_t stored, std::uint64_t raw)
        : fd(f), codec(c), stored_len(stored), raw_len(raw) {}
    const int fd;
    const Compression codec;
    const std::uint64_t stored_len;  // bytes of the stored value at the start of the file
    const std::uint64_t raw_len;     // bytes of the value once decoded
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
  };
  static constexpr std::size_t kMaxOpenFiles = 16;
  // The checked, open entry file of a lookup's find. Null when the entry is not readable as it
  // should be: it went since the lookup (quietly), or it is torn or corrupt (dropped with a
  // WARN). An error for a failure that is not about the entry.
  std::expected<std::shared_ptr<OpenFile>, CacheError> open_entry(const std::string& key,
                                                                  const Lookup& found);
  // Reads `n` bytes at `at` of an open entry into a fresh string; none (the entry dropped) when
  // the file is shorter than its trailer said.
  std::expected<std::optional<std::string>, CacheError> read_bytes(const std::string& key,
                                                                   const Lookup& found,
                                                                   const OpenFile& file,
                                                                   std::uint64_t at,
                                                                   std::uint64_t n);
  // Drops the kept descriptor of `name`, if any, into `garbage` (closed when disposed of).
  void forget_file(const std::string& name, Garbage& garbage);

  const DiskStoreOptions options_;
  DirLock lock_;
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<std::uint64_t> usage_{0};  // bytes; written under mu_, read freely
  std::atomic<std::uint64_t> bytes_read_{0};

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> index_;      // guarded by mu_
  std::list<std::string> lru_;                        // guarded by mu_; front = most recent
  std::unordered_map<std::string, Pending> pending_;  // guarded by mu_

  // Descriptors of recently read entry files, so repeated hits skip open and close. Taken
  // after mu_ when both are held; no descriptor is closed while files_mu_ is held.
  std::mutex files_mu_;
  std::list<std::pair<std::string, std::shared_ptr<OpenFile>>> files_;       // guarded by files_mu_
  std::unordered_map<std::string, decltype(files_)::iterator> files_index_;  // guarded by files_mu_
};

}  // namespace tulv::data
