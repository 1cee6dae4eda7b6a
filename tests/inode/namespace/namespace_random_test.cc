// Random sequences of mkdir, create, write, rename, unlink and rmdir on one repository, checked
// after every flush against a plain model of the directory tree: the tree and every file's bytes
// as the inode layer shows them, and the files the service holds.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "ns_fixture.h"

namespace tulv::inode {
namespace {

// Each seed from 1 to kSeeds is a separate test case of kSteps steps. A step whose drawn operation
// cannot apply to the current tree is skipped but still counts.
constexpr int kSeeds = 50;
constexpr int kSteps = 40;

// Repository-relative paths: files with their bytes, directories (the root is implicit).
struct TreeModel {
  // A path is in at most one of the two containers, and the parent of every entry is in `dirs`
  // unless it is the root. Callers of the changing code keep this by checking `taken` first.
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;

  // The root is the empty string, so join("", "n0") gives "n0" without a leading slash and matches
  // the keys used here.
  static std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  // Mirrors the "*.log" rule that seed() puts in .gitignore. The suffix of the full path is enough
  // because no directory gets such a name, so nothing is ignored through a parent.
  static bool ignored(const std::string& path) { return path.ends_with(".log"); }
  // The added slash keeps "n0x" from counting as below "n0", and a directory is not below itself.
  // `dir` must not be the root, which would match nothing.
  static bool below(const std::string& path, const std::string& dir) {
    return path.starts_with(dir + "/");
  }
  bool taken(const std::string& path) const { return files.contains(path) || dirs.contains(path); }
  bool empty_dir(const std::string& dir) const {
    for (const auto& [f, _] : files) {
      if (below(f, dir)) return false;
    }
    for (const auto& d : dirs) {
      if (below(d, dir)) return false;
    }
    return true;
  }
  // Moves `from` (and everything below a directory) to `to`, replacing a file there.
  void move(const std::string& from, const std::string& to) {
    // Only the leading part changes: with from "n0" and to "n3", "n0/n1/y.txt" becomes "n3" +
    // "/n1/y.txt".
    auto rebase = [&](const std::string& p) { return to + p.substr(from.size()); };
    // `from` and `to` must differ, or the erase would drop the entry just written; the rename step
    // skips that case.
    if (files.contains(from)) {
      files[to] = files.at(from);
      files.erase(from);
      return;
    }
    // Moved entries are gathered aside and merged after the loops, so a walk does not meet a path
    // it has just made.
    std::map<std::string, std::string> moved_files;
    for (auto it = files.begin(); it != files.end();) {
      if (below(it->first, from)) {
        moved_files[rebase(it->first)] = it->second;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    // Starts with `to` because that is where `from` itself goes, which lets an empty directory
    // move too and is why the loop erases `from` without rebasing it.
    std::set<std::string> moved_dirs{to};
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (*it == from || below(*it, from)) {
        if (*it != from) moved_dirs.insert(rebase(*it));
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    // merge keeps an entry already present under the same key, so a directory may only be moved to
    // a path that is free.
    files.merge(moved_files);
    dirs.merge(moved_dirs);
  }
};

class NamespaceRandomTest : public testing::NsFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Replaces the fixture's own files. The test body starts its model from the same four files, so
  // a change here must be made there too.
  std::map<std::string, test_server::SeedFile> seed() const override {
    return {{"n0/x.txt", {"x\n"}},
            {"n0/n1/y.txt", {"why\n"}},
            {"n2.txt", {"two\n"}},
            {".gitignore", {"*.log\n"}}};
  }

  // The reference of a repository path; directories on the way stay pinned, as the path layer
  // pins them.
  InodeRef at(const std::string& path) {
    // A failed walk is recorded as a non-fatal failure and the empty reference is still returned.
    InodeRef r = ref(path);
    EXPECT_FALSE(r.empty()) << path;
    return r;
  }

  // What the inode layer shows below `dir`.
  void scan(const InodeRef& dir, const std::string& path, TreeModel& out) {
    // Each listed name is also looked up, so an entry that is listed but cannot be found fails the
    // scan. A failing ASSERT leaves only the current level of the recursion; the test loop stops
    // on it later through HasFatalFailure.
    auto h = ll_->opendir(dir);
    ASSERT_TRUE(h.has_value()) << path << ": " << h.error().to_string();
    for (const auto& e : ll_->readdir(*h)) {
      const std::string child = TreeModel::join(path, e.name);
      auto found = ll_->lookup(dir, e.name);
      ASSERT_TRUE(found.has_value()) << child << ": " << found.error().to_string();
      if (e.attr.itype == InodeKind::Directory) {
        out.dirs.insert(child);
        scan(found->ref, child, out);
      } else {
        out.files[child] = read_all(found->ref);
      }
    }
  }

  void flush_and_compare(const TreeModel& model, std::mt19937& rng) {
    const auto now = ll_->file_wal()->clock()->now();
    std::vector<std::uint64_t> dirty = ll_->file_wal()->due_for_flush(
        now, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
    // The flush order is drawn from the test's own generator, so the comparison must hold for
    // varying orders while a seed still replays the same one.
    std::shuffle(dirty.begin(), dirty.end(), rng);
    for (std::uint64_t ino : dirty) {
      auto flushed = ll_->flush_file(ino);
      ASSERT_TRUE(flushed.has_value()) << "flush of " << ino << ": " << flushed.error().to_string();
    }
    TreeModel shown;
    scan(at(""), "", shown);
    EXPECT_EQ(shown.files, model.files);
    EXPECT_EQ(shown.dirs, model.dirs);
    // Ignored files never reach the service.
    std::map<std::string, std::string> uploaded;
    // .gitignore is part of the model and so is expected at the service. Directories are compared
    // only in the scan above, since the service side is a map of files.
    for (const auto& [path, content] : model.files) {
      if (!TreeModel::ignored(path)) uploaded[path] = content;
    }
    EXPECT_EQ(service_files(), uploaded);
  }
};

TEST_P(NamespaceRandomTest, TreeAndServiceFollowTheModel) {
  const int seed = GetParam();
  fmt::print("seed {}\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  // Every random choice comes from this one generator, so adding or removing a draw changes the
  // rest of the sequence for each seed. The distributions may also differ between standard
  // libraries.
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  // Gives 0 to n - 1. `n` must be at least 1, because n - 1 would wrap around for zero; callers
  // test for empty lists first.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // One to twelve bytes of any value, zero bytes and newlines included, so contents are not
  // limited to text.
  auto random_bytes = [&] {
    std::string s(1 + pick(12), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  };
  // Names ending in ".log" are ignored; they are given to files only.
  const std::vector<std::string> kNames{"n0", "n1", "n2.txt", "n3", "n4.txt", "n5", "n6.log"};

  TreeModel model;
  model.files = {{"n0/x.txt", "x\n"},
                 {"n0/n1/y.txt", "why\n"},
                 {"n2.txt", "two\n"},
                 {".gitignore", "*.log\n"}};
  model.dirs = {"n0", "n0/n1"};
  // The root comes first, at index 0; the rmdir step relies on that to leave it out.
  auto all_dirs = [&] {
    std::vector<std::string> out{""};
    out.insert(out.end(), model.dirs.begin(), model.dirs.end());
    return out;
  };
  // .gitignore is held back so that no step writes, moves or removes it and the ignore rule stays
  // fixed for the whole run.
  auto all_files = [&] {
    std::vector<std::string> out;
    for (const auto& [f, _] : model.files) {
      if (f != ".gitignore") out.push_back(f);
    }
    return out;
  };
  // Undoes join: "n0/n1/y.txt" gives "n0/n1" and "y.txt", while "n2.txt" gives an empty parent,
  // the root.
  auto split = [](const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::pair<std::string, std::string>("", path);
    return std::pair(path.substr(0, cut), path.substr(cut + 1));
  };

  // An ASSERT that fails inside a helper only returns from that helper, so the loop has to check
  // for it here.
  for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
    const std::size_t kind = pick(7);
    const auto dirs = all_dirs();
    const auto files = all_files();
    const std::string dir = dirs[pick(dirs.size())];
    const std::string name = kNames[pick(kNames.size())];
    const std::string path = TreeModel::join(dir, name);
    // Stays empty when the drawn operation does not apply, which ends the step further down.
    std::string did;
    // Fewer than three slashes allows "n0/n1/n3" but not a fourth level. Only mkdir is limited;
    // renaming a directory can still nest deeper.
    if (kind == 0 && !model.taken(path) && !TreeModel::ignored(path) &&
        std::count(path.begin(), path.end(), '/') < 3) {
      did = "mkdir " + path;
      auto made = ll_->mkdir(at(dir), name, 0755);
      ASSERT_TRUE(made.has_value()) << did << ": " << made.error().to_string();
      model.dirs.insert(path);
    } else if (kind == 1 && !model.taken(path)) {
      did = "create " + path;
      const std::string content = random_bytes();
      InodeRef file = make_file(at(dir), name, content);
      ASSERT_FALSE(file.empty()) << did;
      model.files[path] = content;
    } else if (kind == 2 && !files.empty()) {
      const std::string& f = files[pick(files.size())];
      std::string& content = model.files[f];
      // The offset may equal the size, which appends, but never exceeds it, so no write leaves a
      // gap.
      const std::size_t offset = pick(content.size() + 1);
      const std::string data = random_bytes();
      did = fmt::format("write {} at {}", f, offset);
      InodeRef file = at(f);
      auto n = ll_->write(file.ino(), offset, testing::bytes(data));
      ASSERT_TRUE(n.has_value()) << did << ": " << n.error().to_string();
      // Growing first makes room for the overwrite: 5 bytes at offset 3 of a 4-byte file resize it
      // to 8, then replace bytes 3 to 7. A shorter write keeps the old tail.
      if (content.size() < offset + data.size()) content.resize(offset + data.size());
      content.replace(offset, data.size(), data);
    } else if (kind == 3) {
      std::vector<std::string> entries = files;
      entries.insert(entries.end(), model.dirs.begin(), model.dirs.end());
      if (entries.empty()) continue;
      const std::string from = entries[pick(entries.size())];
      const bool from_dir = model.dirs.contains(from);
      // Only a file may land on an existing file; every other taken destination is skipped, which
      // also gives `move` the free path it needs for directories.
      const bool onto_file = model.files.contains(path) && !from_dir;
      if (path == from || (model.taken(path) && !onto_file)) continue;
      // A directory cannot go into itself or below itself.
      if (from_dir && (dir == from || TreeModel::below(dir, from))) continue;
      if (from_dir && TreeModel::ignored(path)) continue;
      // A tracked file moved to an ignored name would be held by the service under it.
      if (!TreeModel::ignored(from) && TreeModel::ignored(path)) continue;
      did = "rename " + from + " -> " + path;
      const auto [from_dir_path, from_name] = split(from);
      auto moved = ll_->rename(at(from_dir_path), from_name, at(dir), name);
      // Moving an ignored file to a tracked name must be refused. The model is left alone, so the
      // next comparison also shows that the source survived.
      if (TreeModel::ignored(from) && !TreeModel::ignored(path)) {
        ASSERT_FALSE(moved.has_value()) << did;
        EXPECT_TRUE(moved.error().is<FsError::Unsupported>()) << moved.error().to_string();
        continue;
      }
      ASSERT_TRUE(moved.has_value()) << did << ": " << moved.error().to_string();
      model.move(from, path);
    } else if (kind == 4 && !files.empty()) {
      const std::string f = files[pick(files.size())];
      did = "unlink " + f;
      const auto [parent, leaf] = split(f);
      auto removed = ll_->unlink(at(parent), leaf);
      ASSERT_TRUE(removed.has_value()) << did << ": " << removed.error().to_string();
      model.files.erase(f);
    } else if (kind == 5 && !model.dirs.empty()) {
      // Index 0 is the root, so the draw starts at 1; the check that model.dirs is not empty keeps
      // the range at one or more.
      const std::string d = dirs[1 + pick(dirs.size() - 1)];
      const auto [parent, leaf] = split(d);
      did = "rmdir " + d;
      auto removed = ll_->rmdir(at(parent), leaf);
      // The call is made whatever the directory holds, and the model decides which result is
      // right. Ignored files count as content too.
      if (model.empty_dir(d)) {
        ASSERT_TRUE(removed.has_value()) << did << ": " << removed.error().to_string();
        model.dirs.erase(d);
      } else {
        ASSERT_FALSE(removed.has_value()) << did;
        EXPECT_TRUE(removed.error().is<FsError::NotEmpty>()) << removed.error().to_string();
      }
    } else if (kind == 6) {
      did = "flush";
    }
    if (did.empty()) continue;
    SCOPED_TRACE(fmt::format("step {}: {}", step, did));
    // Not every step flushes, so renames and unlinks can meet content that is still buffered.
    if (did == "flush" || step == kSteps - 1) flush_and_compare(model, rng);
  }
}

// The end of Range is exclusive, hence the + 1.
INSTANTIATE_TEST_SUITE_P(Seeds, NamespaceRandomTest, ::testing::Range(1, kSeeds + 1));

}  // namespace
}  // namespace tulv::inode
