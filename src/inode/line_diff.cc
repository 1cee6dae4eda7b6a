#include "inode/line_diff.h"

#include <algorithm>
#include <cstddef>

namespace tulv::inode {
namespace {

// Stretches of at most this many line pairs with no unique line to anchor on are matched
// exactly, with a table of 16-bit lengths (a few MiB at most).
constexpr std::uint64_t kExactCells = 1u << 20;

// Scans of a stretch's lines allowed per line of the two texts, on top of a few exact tables.
// Ordinary texts use a handful; texts built so that every round of anchoring finds a single
// anchor would otherwise cost time quadratic in their length. Stretches met once it is spent
// stay unmatched, which is still a correct, if coarser, answer.
constexpr std::uint64_t kWorkPerLine = 64;

// Lines [a0, a1) of the first text against lines [b0, b1) of the second.
struct Stretch {
  std::uint32_t a0, a1, b0, b1;
};

// Occurrences of one line id in the stretch being examined; counts stop at 2, which already
// means "not unique".
struct Seen {
  std::uint8_t in_a = 0;
  std::uint8_t in_b = 0;
  std::uint32_t at_b = 0;
};

class Matcher {
 public:
  Matcher(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) : a_(a), b_(b) {
    std::uint32_t max_id = 0;
    for (std::uint32_t id : a) max_id = std::max(max_id, id);
    for (std::uint32_t id : b) max_id = std::max(max_id, id);
    seen_.resize(std::size_t{max_id} + 1);
    budget_ = kWorkPerLine * (std::uint64_t{a.size()} + b.size()) + 4 * kExactCells;
  }

  std::vector<LineMatch> run() {
    // A work list, not recursion: nesting can be as deep as the texts are long.
    std::vector<Stretch> work{
        {0, static_cast<std::uint32_t>(a_.size()), 0, static_cast<std::uint32_t>(b_.size())}};
    while (!work.empty()) {
      Stretch s = work.back();
      work.pop_back();
      match(s, work);
    }
    // Each line of `a` is matched at most once, so placing the matches by line orders them.
    constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> b_of(a_.size(), kNone);
    for (const LineMatch& m : matches_) b_of[m.a] = m.b;
    std::vector<LineMatch> ordered;
    ordered.reserve(matches_.size());
    for (std::uint32_t i = 0; i < b_of.size(); ++i) {
      if (b_of[i] != kNone) ordered.push_back({i, b_of[i]});
    }
    return ordered;
  }

 private:
  void match(Stretch s, std::vector<Stretch>& work) {
    while (s.a0 < s.a1 && s.b0 < s.b1 && a_[s.a0] == b_[s.b0]) matches_.push_back({s.a0++, s.b0++});
    while (s.a0 < s.a1 && s.b0 < s.b1 && a_[s.a1 - 1] == b_[s.b1 - 1]) {
      matches_.push_back({--s.a1, --s.b1});
    }
    if (s.a0 == s.a1 || s.b0 == s.b1) return;

    const std::uint64_t lines = std::uint64_t{s.a1 - s.a0} + (s.b1 - s.b0);
    if (lines > budget_) return;
    budget_ -= lines;
    std::vector<LineMatch> anchors = unique_anchors(s);
    if (!anchors.empty()) {
      std::uint32_t a = s.a0, b = s.b0;
      for (const LineMatch& m : anchors) {
        work.push_back({a, m.a, b, m.b});
        matches_.push_back(m);
        a = m.a + 1;
        b = m.b + 1;
      }
      work.push_back({a, s.a1, b, s.b1});
      return;
    }
    const std::uint64_t cells = std::uint64_t{s.a1 - s.a0} * (s.b1 - s.b0);
    if (cells <= kExactCells && cells <= budget_) {
      budget_ -= cells;
      exact(s);
    }
  }

  // The longest in-order run of lines that occur exactly once in each side of the stretch.
  std::vector<LineMatch> unique_anchors(const Stretch& s) {
    for (std::uint32_t i = s.a0; i < s.a1; ++i) {
      Seen& seen = seen_[a_[i]];
      if (seen.in_a < 2) ++seen.in_a;
    }
    for (std::uint32_t j = s.b0; j < s.b1; ++j) {
      Seen& seen = seen_[b_[j]];
      if (seen.in_a != 1) continue;
      if (seen.in_b < 2) ++seen.in_b;
      seen.at_b = j;
    }
    std::vector<LineMatch> candidates;
    for (std::uint32_t i = s.a0; i < s.a1; ++i) {
      const Seen& seen = seen_[a_[i]];
      if (seen.in_a == 1 && seen.in_b == 1) candidates.push_back({i, seen.at_b});
    }
    for (std::uint32_t i = s.a0; i < s.a1; ++i) seen_[a_[i]] = Seen{};
    for (std::uint32_t j = s.b0; j < s.b1; ++j) seen_[b_[j]] = Seen{};
    return longest_increasing(candidates);
  }

  // Longest subsequence of `candidates` (ordered by `a`) whose `b` increases too, by patience
  // sorting: O(k log k).
  static std::vector<LineMatch> longest_increasing(const std::vector<LineMatch>& candidates) {
    if (candidates.empty()) return {};
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> tails;  // index of the smallest tail of each run length
    std::vector<std::size_t> before(candidates.size(), kNone);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      auto at =
          std::lower_bound(tails.begin(), tails.end(), candidates[k].b,
                           [&](std::size_t t, std::uint32_t b) { return candidates[t].b < b; });
      if (at != tails.begin()) before[k] = *(at - 1);
      if (at == tails.end()) {
        tails.push_back(k);
      } else {
        *at = k;
      }
    }
    std::vector<LineMatch> run(tails.size());
    std::size_t k = tails.back();
    for (std::size_t n = run.size(); n > 0; --n) {
      run[n - 1] = candidates[k];
      k = before[k];
    }
    return run;
  }

  // Exact longest common subsequence by the suffix table. The caller bounds the cells, so the
  // shorter side has at most 1024 lines and every length fits 16 bits.
  void exact(const Stretch& s) {
    const std::size_t n = s.a1 - s.a0, m = s.b1 - s.b0, width = m + 1;
    std::vector<std::uint16_t> rest((n + 1) * width, 0);
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        rest[i * width + j] = a_[s.a0 + i] == b_[s.b0 + j]
                                  ? rest[(i + 1) * width + j + 1] + 1
                                  : std::max(rest[(i + 1) * width + j], rest[i * width + j + 1]);
      }
    }
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
      if (a_[s.a0 + i] == b_[s.b0 + j]) {
        matches_.push_back(
            {static_cast<std::uint32_t>(s.a0 + i), static_cast<std::uint32_t>(s.b0 + j)});
        ++i;
        ++j;
      } else if (rest[(i + 1) * width + j] >= rest[i * width + j + 1]) {
        ++i;
      } else {
        ++j;
      }
    }
  }

  std::span<const std::uint32_t> a_;
  std::span<const std::uint32_t> b_;
  std::vector<Seen> seen_;  // by line id; all zero between stretches
  std::uint64_t budget_ = 0;
  std::vector<LineMatch> matches_;
};

}  // namespace

std::vector<LineMatch> match_lines(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b) {
  if (a.empty() || b.empty()) return {};
  return Matcher(a, b).run();
}

}  // namespace tulv::inode
