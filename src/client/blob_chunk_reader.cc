#include "client/blob_chunk_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "client/wire_decode.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {
namespace {

// A cursor over the slices of a received message.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(slices) { settle(); }

  bool at_end() const { return index_ == slices_.size(); }
  std::size_t index() const { return index_; }
  std::size_t offset() const { return offset_; }

  bool byte(std::uint8_t& out) {
    if (at_end()) return false;
    out = slices_[index_].begin()[offset_];
    advance(1);
    return true;
  }

  // A varint of at most 10 bytes whose value fits 64 bits.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b;
      if (!byte(b)) return false;
      if (shift == 63 && b > 1) return false;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (at_end()) return false;
      std::size_t here = slices_[index_].size() - offset_;
      std::size_t step = n < here ? static_cast<std::size_t>(n) : here;
      advance(step);
      n -= step;
    }
    return true;
  }

  // References to `n` bytes starting at (`index`, `offset`); the range was checked by `skip`.
  void keep(std::size_t index, std::size_t offset, std::size_t n,
            std::vector<grpc::Slice>& out) const {
    while (n > 0) {
      const grpc::Slice& s = slices_[index];
      std::size_t step = std::min(n, s.size() - offset);
      out.push_back(s.sub(offset, offset + step));
      n -= step;
      ++index;
      offset = 0;
    }
  }

 private:
  void advance(std::size_t n) {
    offset_ += n;
    settle();
  }
  // Moves past exhausted (and empty) slices.
  void settle() {
    while (index_ < slices_.size() && offset_ >= slices_[index_].size()) {
      offset_ = 0;
      ++index_;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Copy and hash steps small enough to stay in the first-level cache between the two.
constexpr std::size_t kJoinStep = 16 * 1024;
// The most memory an expected size reserves before its bytes arrive; a larger blob grows from
// there, so a wrong size cannot claim more than this.
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;

// Large blobs land in fresh memory; faulting it in by huge pages rather than by 4 KiB pages
// takes most of the cost of touching it for the first time. Only a hint: failures are ignored.
void advise_huge_pages(char* data, std::size_t n) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (n < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

struct ChunkShape {
  bool has_data = false;
  std::size_t data_index = 0;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
  bool eof = false;
};

// The chunk's shape when it is the ordinary one, else nothing.
std::optional<ChunkShape> ordinary_shape(SliceCursor& cursor) {
  ChunkShape shape;
  bool seen_eof = false;
  while (!cursor.at_end()) {
    std::uint64_t key;
    if (!cursor.varint(key)) return std::nullopt;
    if (key == (1u << 3 | 2u) && !shape.has_data) {
      std::uint64_t size;
      if (!cursor.varint(size)) return std::nullopt;
      shape.has_data = true;
      shape.data_index = cursor.index();
      shape.data_offset = cursor.offset();
      shape.data_size = static_cast<std::size_t>(size);
      if (!cursor.skip(size)) return std::nullopt;
    } else if (key == (2u << 3 | 0u) && !seen_eof) {
      std::uint64_t value;
      if (!cursor.varint(value)) return std::nullopt;
      seen_eof = true;
      shape.eof = value != 0;
    } else {
      return std::nullopt;
    }
  }
  return shape;
}

}  // namespace

BlobPieces::BlobPieces(std::uint64_t expected_size)
    : copied_(std::in_place), expected_size_(expected_size), hasher_(std::in_place, expected_size) {
  const auto reserve =
      static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, kMaxReserve));
  copied_->reserve(reserve);
  advise_huge_pages(copied_->data(), reserve);
}

void BlobPieces::copy_in(const char* from, std::size_t n) {
  // Hash each step right after copying it, while it is still in the cache.
  while (n > 0) {
    const std::size_t step = std::min(n, kJoinStep);
    const std::size_t at = copied_->size();
    copied_->append(from, step);
    hasher_->update(std::string_view(copied_->data() + at, step));
    from += step;
    n -= step;
  }
}

grpc::Status BlobPieces::add(const grpc::ByteBuffer& buffer, bool& eof) {
  std::vector<grpc::Slice> slices;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    SliceCursor cursor(slices);
    if (auto shape = ordinary_shape(cursor)) {
      if (shape->has_data && copied_) {
        std::vector<grpc::Slice> data;
        cursor.keep(shape->data_index, shape->data_offset, shape->data_size, data);
        for (const grpc::Slice& piece : data) {
          copy_in(reinterpret_cast<const char*>(piece.begin()), piece.size());
        }
      } else if (shape->has_data) {
        cursor.keep(shape->data_index, shape->data_offset, shape->data_size, slices_);
      }
      size_ += shape->has_data ? shape->data_size : 0;
      eof = shape->eof;
      return grpc::Status::OK;
    }
  }
  vcs::BlobChunk chunk;
  grpc::Status status = decode_message(buffer, &chunk);
  if (!status.ok()) return status;
  if (!chunk.data().empty()) {
    if (copied_) {
      copy_in(chunk.data().data(), chunk.data().size());
    } else {
      slices_.emplace_back(chunk.data());
    }
    size_ += chunk.data().size();
  }
  eof = chunk.eof();
  return grpc::Status::OK;
}

std::string BlobPieces::join(Oid* id) {
  if (copied_) {
    std::string out = std::move(*copied_);
    copied_.reset();
    if (id != nullptr) {
      if (out.size() == expected_size_) {
        *id = hasher_->finish();
      } else {
        // The digest so far began with the expected size: hash the bytes that came instead.
        out.shrink_to_fit();
        BlobOidHasher again(out.size());
        again.update(out);
        *id = again.finish();
      }
    }
    return out;
  }
  std::optional<BlobOidHasher> hasher;
  if (id != nullptr) hasher.emplace(size_);
  std::string out;
  // The size the operation gets is not used: libstdc++ 12 can pass a larger one (the grown
  // capacity) when the string leaves its inline buffer.
  out.resize_and_overwrite(size_, [&](char* data, std::size_t) {
    const std::size_t n = size_;
    advise_huge_pages(data, n);
    char* at = data;
    for (const grpc::Slice& slice : slices_) {
      const auto* from = reinterpret_cast<const char*>(slice.begin());
      std::size_t left = slice.size();
      // Hash each step right after copying it, while it is still in the cache.
      while (left > 0) {
        std::size_t step = std::min(left, kJoinStep);
        std::memcpy(at, from, step);
        if (hasher) hasher->update(std::string_view(at, step));
        at += step;
        from += step;
        left -= step;
      }
    }
    return n;
  });
  if (hasher) *id = hasher->finish();
  return out;
}

}  // namespace tulv::client
