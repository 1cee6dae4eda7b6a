#pragma once

// The line matching under the merge of conflicted files: which lines of one text are kept,
// unchanged and in order, in another. Lines are compared as small integer ids (equal lines get
// equal ids), so the texts are interned once and each pair of them is matched without touching
// the bytes again.
//
// The matching anchors on lines that occur exactly once in both texts (the longest run of such
// lines kept in order), then matches the stretches between anchors the same way, and falls back
// to an exact longest common subsequence only for stretches small enough to afford it. Its work
// is bounded by a fixed multiple of the texts' length whatever they hold, so no pair of large
// texts can stall the caller; the price is that a large stretch without any unique line (or one
// reached once that work is spent) is left unmatched rather than aligned line by line. Pure
// functions; safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace tulv::inode {

// Line `a` of the first text is the same line as line `b` of the second.
struct LineMatch {
  std::uint32_t a;
  std::uint32_t b;

  friend bool operator==(const LineMatch&, const LineMatch&) = default;
};

// The matched lines of `a` and `b` (sequences of line ids), strictly increasing in both indices.
// Every match pairs equal ids; lines outside the result are the ones that differ.
std::vector<LineMatch> match_lines(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b);

}  // namespace tulv::inode
