// Feeds arbitrary path texts to the lexical rules (normalisation, join, split) and to resolution
// over an in-memory tree that the input itself extends.
//
// Input: lines. A line "d<path>", "f<path>" or "l<path>\t<target>" adds a directory, a file or a
// link to the tree (missing directories on the way are made); every other line is a path that
// is normalised, split and resolved. The tree always holds a small base with links of every
// shape, so that short inputs reach the splicing code.
//
// Checked besides running clean: normalisation gives names that normalise to themselves, the
// strict form agrees with the lenient one wherever it succeeds, a split parent and name
// normalise back to the whole, and resolution reaches what the tree holds at its canonical path,
// reaches it again from that path, and agrees with the walk that a path free of links must take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/path/fake_inode_ops.h"
#include "data/ignore/utf8.h"
#include "path/normalize.h"
#include "path/tulv_fs.h"

namespace {

using tulv::inode::InodeKind;
using tulv::path::ComponentList;
using tulv::path::PathError;
using tulv::path::testing::FakeInodeOps;

// Enough to reach every code path; more only slows each run down.
constexpr std::size_t kMaxLines = 64;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < kMaxLines) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::string text_of(const ComponentList& names) {
  std::string out = "/";
  for (const auto& name : names) out = tulv::path::join_path(out, name);
  return out;
}

void check_names(const ComponentList& names) {
  for (const auto& name : names) {
    check(!name.empty() && name != "." && name != "..");
    check(name.find('/') == std::string::npos);
    check(!tulv::data::utf8_error(name).has_value());
  }
}

void check_lexical(std::string_view path) {
  const auto strict = tulv::path::normalize_absolute(path);
  const auto lenient = tulv::path::normalize_lenient(path);
  const bool absolute = !path.empty() && path.front() == '/';
  const bool utf8 = !tulv::data::utf8_error(path).has_value();
  if (!absolute) check(!strict && !lenient);
  // Only a name that is not UTF-8 fails the lenient form of an absolute text; a valid text
  // fails the strict form only by climbing above the root.
  if (absolute && utf8) check(lenient.has_value());
  if (strict) {
    check(lenient && *lenient == *strict);
  }
  if (lenient) {
    check_names(*lenient);
    const std::string again = text_of(*lenient);
    const auto renormalized = tulv::path::normalize_absolute(again);
    check(renormalized && *renormalized == *lenient);
  }

  const auto split = tulv::path::split_parent(path);
  if (split) {
    // Both are slices of the text given.
    check(split->parent.data() >= path.data() &&
          split->parent.data() + split->parent.size() <= path.data() + path.size());
    check(split->name.data() >= path.data() &&
          split->name.data() + split->name.size() <= path.data() + path.size());
    check(!split->name.empty() && split->name != "." && split->name != "..");
    check(split->name.find('/') == std::string_view::npos);
    if (absolute) {
      // The parent normalises to the whole less its last name.
      const auto parent = tulv::path::normalize_lenient(split->parent);
      check(parent.has_value() == lenient.has_value());
      if (parent) {
        ComponentList whole = *parent;
        whole.emplace_back(split->name);
        check(whole == *lenient);
      }
      const auto parent_strict = tulv::path::normalize_absolute(split->parent);
      check(parent_strict.has_value() == strict.has_value());
    }
  }

  const std::string joined = tulv::path::join_path(path, "x");
  check(joined.starts_with(path) && joined.ends_with("x"));
  check(tulv::path::join_path("a", path) ==
        (absolute ? std::string(path) : tulv::path::join_path("a/", path)));
}

// Resolution may fail only in these ways over the in-memory tree.
bool expected_resolve_error(const PathError& e) {
  return e.is<PathError::NotFound>() || e.is<PathError::SymlinkLoop>() ||
         e.is<PathError::InvalidArgument>();
}

// The kind the tree holds at `path` (links not followed) when every name before the last is a
// directory there; nullopt otherwise.
std::optional<InodeKind> plain_walk(FakeInodeOps& ops, const ComponentList& names) {
  std::string at = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    at = tulv::path::join_path(at, names[i]);
    if (ops.find(at) == 0) return std::nullopt;
    const InodeKind kind = ops.kind(at);
    if (i + 1 == names.size()) return kind;
    if (kind != InodeKind::Directory) return std::nullopt;
  }
  return InodeKind::Directory;
}

void check_resolution(tulv::path::TulvFs& fs, FakeInodeOps& ops, std::string_view path) {
  for (const bool follow : {false, true}) {
    auto got = fs.resolve_path(path, follow);
    if (!got) {
      check(expected_resolve_error(got.error()));
      (void)got.error().to_string();
      (void)got.error().debug_string();
    } else {
      // What was reached is what the tree holds at the canonical path, through directories only.
      const auto canonical = tulv::path::normalize_absolute(got->canonical_path);
      check(canonical.has_value() && text_of(*canonical) == got->canonical_path);
      const auto kind = plain_walk(ops, *canonical);
      check(kind.has_value() && *kind == got->attr.itype);
      check(ops.find(got->canonical_path) == got->ref.ino());
      check(got->attr.ino == got->ref.ino());
      if (follow) check(got->attr.itype != InodeKind::Symlink);
      // The canonical path leads there again, without a link to follow before its end.
      auto again = fs.resolve_path(got->canonical_path, follow);
      check(again && again->ref.ino() == got->ref.ino() &&
            again->canonical_path == got->canonical_path);
    }

    // A path whose names are all plain directories before the last must resolve to the entry.
    const auto names = tulv::path::normalize_absolute(path);
    if (names) {
      const auto kind = plain_walk(ops, *names);
      if (kind && (!follow || *kind != InodeKind::Symlink)) {
        check(got && got->ref.ino() == ops.find(text_of(*names)));
      }
    }
  }

  // The parent and the entry agree: the entry (its last link not followed) is the parent's child.
  auto parent = fs.resolve_parent(path);
  auto entry = fs.resolve_no_follow(path);
  if (parent) {
    check(parent->attr.itype == InodeKind::Directory);
    if (entry) {
      auto child = ops.lookup(parent->ref, parent->name);
      check(child && child->ref.ino() == entry->ref.ino());
    } else {
      check(entry.error().is<PathError::NotFound>());
    }
  } else {
    const PathError& e = parent.error();
    check(expected_resolve_error(e) || e.is<PathError::NotDirectory>());
    if (entry && tulv::path::split_parent(path)) {
      // Only a parent that cannot be reached fails when the entry can.
      check(false);
    }
    (void)e.to_string();
  }
}

void add_base_tree(FakeInodeOps& ops) {
  ops.add_file("/o/r/d/f", "F");
  ops.add_dir("/o/r/e");
  ops.add_link("/o/r/l", "d");
  ops.add_link("/o/r/abs", "/o/r/d");
  ops.add_link("/o/r/up", "../r/d");
  ops.add_link("/o/r/tofile", "d/f");
  ops.add_link("/o/r/self", "self");
  ops.add_link("/o/r/dangling", "nowhere");
  ops.add_link("/o/r/d/back", "..");
  ops.add_link("/o/r/c0", "c1");
  ops.add_link("/o/r/c1", "c2");
  ops.add_link("/o/r/c2", "d");
}

// Adds an entry when every name before the last is a directory or missing, and the last is
// missing: the stand-in would otherwise hang entries below a file.
void add_entry(FakeInodeOps& ops, char kind, std::string_view spec) {
  std::string_view path = spec;
  std::string_view target;
  if (kind == 'l') {
    const std::size_t tab = spec.find('\t');
    if (tab == std::string_view::npos) return;
    path = spec.substr(0, tab);
    target = spec.substr(tab + 1);
  }
  const auto names = tulv::path::normalize_absolute(path);
  if (!names || names->empty()) return;
  std::string at = "/";
  for (const auto& name : *names) {
    at = tulv::path::join_path(at, name);
    if (ops.find(at) == 0) break;
    if (ops.kind(at) != InodeKind::Directory || at == text_of(*names)) return;
  }
  if (kind == 'd') ops.add_dir(path);
  if (kind == 'f') ops.add_file(path, "x");
  if (kind == 'l') ops.add_link(path, std::string(target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ops = std::make_shared<FakeInodeOps>();
  add_base_tree(*ops);
  auto fs = std::make_shared<tulv::path::TulvFs>(nullptr,
                                                 std::make_shared<tulv::path::PinnedDirs>(), ops);

  std::vector<std::string_view> queries;
  for (std::string_view line : split_lines(input)) {
    const char kind = line.empty() ? '\0' : line.front();
    if (kind == 'd' || kind == 'f' || kind == 'l') {
      check_lexical(line.substr(1));
      add_entry(*ops, kind, line.substr(1));
    } else {
      queries.push_back(line);
    }
  }
  for (std::string_view path : queries) {
    check_lexical(path);
    check_resolution(*fs, *ops, path);
  }
  return 0;
}
