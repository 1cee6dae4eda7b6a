#include "inode/conflict_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "inode/line_diff.h"
#include "util/fault.h"

namespace tulv::inode {
namespace {

constexpr std::size_t kMinMarkerLength = 7;

// One side or base, cut into lines: a line runs up to and including a line feed, and the last
// one may lack it. Line k is text[starts[k], starts[k + 1]).
struct Term {
  std::string_view text;
  bool is_side = false;
  std::vector<std::size_t> starts;
  std::vector<std::uint32_t> ids;  // equal lines, across all terms, share an id

  std::size_t line_count() const { return starts.size() - 1; }
  std::string_view lines(std::uint32_t begin, std::uint32_t end) const {
    return text.substr(starts[begin], starts[end] - starts[begin]);
  }
};

// Lines [begin, end) of one term.
struct Slice {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  bool empty() const { return begin == end; }
};

// A piece of the output in file order: either lines copied from one term (unchanged lines, or
// a region resolved to one term's content), or a conflict region with each term's lines.
struct Segment {
  bool conflict = false;
  std::size_t term = 0;        // when not a conflict
  Slice lines;                 // when not a conflict
  std::vector<Slice> regions;  // when a conflict: one per term, in merge order
};

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_marker_char(char c) {
  return c == '<' || c == '>' || c == '+' || c == '-' || c == '%' || c == '\\' || c == '|' ||
         c == '=';
}

// The length of the marker-like run `line` starts with, or 0.
std::size_t marker_run(std::string_view line) {
  if (line.empty() || !is_marker_char(line.front())) return 0;
  std::size_t run = line.find_first_not_of(line.front());
  if (run == std::string_view::npos) return line.size();
  return is_ascii_whitespace(line[run]) ? run : 0;
}

// Gives equal lines equal ids. Open addressing over the lines' hashes: the terms mostly repeat
// the same lines, and a node-based map spends its time on cache misses there.
class LineIds {
 public:
  explicit LineIds(std::size_t lines) {
    std::size_t capacity = 16;
    while (capacity < 2 * lines) capacity <<= 1;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    known_.reserve(lines);
  }

  std::uint32_t id(std::string_view line) {
    const std::size_t hash = std::hash<std::string_view>{}(line);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      std::uint32_t slot = slots_[at];
      if (slot == 0) {
        known_.push_back({line, hash});
        slots_[at] = static_cast<std::uint32_t>(known_.size());
        if (2 * known_.size() > slots_.size()) grow();
        return static_cast<std::uint32_t>(known_.size() - 1);
      }
      const Known& known = known_[slot_id(slot)];
      if (known.hash == hash && known.line == line) return slot_id(slot);
    }
  }

 private:
  struct Known {
    std::string_view line;
    std::size_t hash;
  };
  // Slots hold id + 1, so that 0 marks a free slot.
  static std::uint32_t slot_id(std::uint32_t slot) { return slot - 1; }

  // Keeps at least half of the slots free, so that probing always ends.
  void grow() {
    slots_.assign(2 * slots_.size(), 0);
    mask_ = slots_.size() - 1;
    for (std::size_t k = 0; k < known_.size(); ++k) {
      std::size_t at = known_[k].hash & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(k + 1);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<Known> known_;
};

class Renderer {
 public:
  Renderer(std::span<const std::string> sides, std::span<const std::string> bases) {
    terms_.resize(sides.size() + bases.size());
    for (std::size_t k = 0; k < sides.size(); ++k) {
      terms_[2 * k].text = sides[k];
      terms_[2 * k].is_side = true;
    }
    for (std::size_t k = 0; k < bases.size(); ++k) terms_[2 * k + 1].text = bases[k];
    base_count_ = bases.size();
  }

  std::string render() {
    std::size_t longest_run = 0;
    std::size_t total_lines = 0;
    for (Term& term : terms_) {
      cut_lines(term, longest_run);
      total_lines += term.line_count();
    }
    intern(total_lines);
    // A run is no longer than its term, far below the wrap of the sum.
    marker_length_ = std::max(kMinMarkerLength, longest_run + 4);
    eol_ = line_ending();
    merge();
    return write();
  }

 private:
  static void cut_lines(Term& term, std::size_t& longest_run) {
    std::string_view text = term.text;
    std::size_t at = 0;
    while (at < text.size()) {
      term.starts.push_back(at);
      std::size_t end = text.find('\n', at);
      end = end == std::string_view::npos ? text.size() : end + 1;
      longest_run = std::max(longest_run, marker_run(text.substr(at, end - at)));
      at = end;
    }
    term.starts.push_back(text.size());
  }

  void intern(std::size_t total_lines) {
    LineIds ids(total_lines);
    for (Term& term : terms_) {
      term.ids.reserve(term.starts.size() - 1);
      for (std::size_t k = 0; k + 1 < term.starts.size(); ++k) {
        term.ids.push_back(ids.id(term.lines(k, k + 1)));
      }
    }
  }

  // A carriage return and line feed when every term that has a line feed has one before its
  // first, else a line feed.
  std::string_view line_ending() const {
    bool any = false;
    for (const Term& term : terms_) {
      std::size_t lf = term.text.find('\n');
      if (lf == std::string_view::npos) continue;
      if (lf == 0 || term.text[lf - 1] != '\r') return "\n";
      any = true;
    }
    return any ? "\r\n" : "\n";
  }

  // Lines present, unchanged, in every term are found through the first base: a base line
  // matched in every side and every other base. Between two such lines each term has its own
  // (possibly empty) lines, and that region is resolved or kept as a conflict.
  void merge() {
    constexpr std::size_t kReference = 1;
    constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
    const Term& reference = terms_[kReference];
    const std::size_t count = terms_.size();

    // at[t][r]: the line of term t matched to reference line r.
    std::vector<std::vector<std::uint32_t>> at(count);
    std::vector<std::size_t> matched_in(reference.line_count(), 0);
    for (std::size_t t = 0; t < count; ++t) {
      if (t == kReference) continue;
      at[t].assign(reference.line_count(), kAbsent);
      for (const LineMatch& m : match_lines(reference.ids, terms_[t].ids)) {
        at[t][m.a] = m.b;
        ++matched_in[m.a];
      }
    }

    std::vector<std::uint32_t> from(count, 0), to(count, 0);
    for (std::uint32_t r = 0; r < reference.line_count(); ++r) {
      if (matched_in[r] != count - 1) continue;
      for (std::size_t t = 0; t < count; ++t) to[t] = t == kReference ? r : at[t][r];
      region(from, to);
      copy(kReference, {r, r + 1});
      for (std::size_t t = 0; t < count; ++t) from[t] = to[t] + 1;
    }
    for (std::size_t t = 0; t < count; ++t) {
      to[t] = static_cast<std::uint32_t>(terms_[t].line_count());
    }
    region(from, to);
  }

  // Resolves the region where term t holds lines [from[t], to[t]).
  void region(const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to) {
    std::vector<Slice> slices(terms_.size());
    bool any = false;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      slices[t] = {from[t], to[t]};
      any = any || !slices[t].empty();
    }
    if (!any) return;

    // Each distinct content counts +1 per side and -1 per base holding it; the counts sum to
    // 1. With two sides this is the usual rule: equal sides win, else the side that differs from
    // the base, else a conflict.
    struct Content {
      std::size_t term;
      int count;
    };
    std::vector<Content> contents;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      int weight = terms_[t].is_side ? 1 : -1;
      auto same = std::find_if(contents.begin(), contents.end(), [&](const Content& c) {
        return equal(c.term, slices[c.term], t, slices[t]);
      });
      if (same == contents.end()) {
        contents.push_back({t, weight});
      } else {
        same->count += weight;
      }
    }
    std::erase_if(contents, [](const Content& c) { return c.count == 0; });
    if (contents.size() == 1 || contents.size() == 2) {
      const Content& result = contents[0].count > 0 ? contents[0] : contents[1];
      copy(result.term, slices[result.term]);
      return;
    }
    Segment conflict;
    conflict.conflict = true;
    conflict.regions = std::move(slices);
    segments_.push_back(std::move(conflict));
    ++conflict_count_;
  }

  bool equal(std::size_t s, Slice x, std::size_t t, Slice y) const {
    return x.end - x.begin == y.end - y.begin &&
           std::equal(terms_[s].ids.begin() + x.begin, terms_[s].ids.begin() + x.end,
                      terms_[t].ids.begin() + y.begin);
  }

  void copy(std::size_t term, Slice lines) {
    if (lines.empty()) return;
    if (!segments_.empty()) {
      Segment& last = segments_.back();
      if (!last.conflict && last.term == term && last.lines.end == lines.begin) {
        last.lines.end = lines.end;
        return;
      }
    }
    segments_.push_back(Segment{false, term, lines, {}});
  }

  std::string write() const {
    std::string out;
    out.reserve(terms_.front().text.size() + conflict_count_ * 8 * (marker_length_ + 32));
    std::size_t number = 0;
    for (const Segment& segment : segments_) {
      if (!segment.conflict) {
        out += terms_[segment.term].lines(segment.lines.begin, segment.lines.end);
      } else {
        write_conflict(segment, ++number, out);
      }
    }
    return out;
  }

  void write_conflict(const Segment& segment, std::size_t number, std::string& out) const {
    // A term that lacks its final line feed can only be in the last region of the file: its
    // label says so, and every term gets a line ending so that each marker starts a line.
    std::vector<bool> unterminated(terms_.size(), false);
    bool pad = false;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      std::string_view lines = terms_[t].lines(segment.regions[t].begin, segment.regions[t].end);
      unterminated[t] = !lines.empty() && lines.back() != '\n';
      pad = pad || unterminated[t];
    }
    const std::string label = fmt::format("conflict {} of {}", number, conflict_count_);
    marker(out, '<', label);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      std::string term_label = terms_[t].is_side  ? fmt::format("side #{}", t / 2 + 1)
                               : base_count_ == 1 ? std::string("base")
                                                  : fmt::format("base #{}", t / 2 + 1);
      if (unterminated[t]) term_label += " (no terminating newline)";
      marker(out, terms_[t].is_side ? '+' : '-', term_label);
      out += terms_[t].lines(segment.regions[t].begin, segment.regions[t].end);
      if (pad) out += eol_;
    }
    out.append(marker_length_, '>');
    out += ' ';
    out += label;
    out += " ends";
    if (!pad) out += eol_;
  }

  void marker(std::string& out, char c, std::string_view label) const {
    out.append(marker_length_, c);
    if (!label.empty()) {
      out += ' ';
      out += label;
    }
    out += eol_;
  }

  std::vector<Term> terms_;  // merge order: side 1, base 1, side 2, ...
  std::size_t base_count_ = 0;
  std::size_t marker_length_ = kMinMarkerLength;
  std::string_view eol_ = "\n";
  std::vector<Segment> segments_;
  std::size_t conflict_count_ = 0;
};

}  // namespace

std::expected<std::string, storage::FsError> render_conflict_text(
    std::span<const std::string> sides, std::span<const std::string> bases) {
  if (sides.empty() || sides.size() != bases.size() + 1) {
    return std::unexpected(storage::FsError(util::Fault::system(
        fmt::format("malformed conflict: {} sides and {} bases (a conflict has one side more "
                    "than it has bases)",
                    sides.size(), bases.size()))));
  }
  if (bases.empty()) return sides.front();
  // Lines are counted in 32 bits; a term can hold no more lines than bytes.
  for (auto terms : {sides, bases}) {
    for (const std::string& term : terms) {
      if (term.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(storage::FsError(util::Fault::system(
            fmt::format("conflict side of {} bytes is too large to merge", term.size()))));
      }
    }
  }
  return Renderer(sides, bases).render();
}

}  // namespace tulv::inode
