/*
 * Edits a file tree held as one sorted map from full path to mode and blob id, while the contents
 * live in the object store. Stored trees are expanded into the map, operations change it one at a
 * time, and writing folds it back into nested trees. Directories exist only as prefixes of file
 * paths, so an empty one cannot be represented and a directory vanishes with its last file. The
 * operations refuse to make a path both a file and a directory, which the folding relies on.
 */
#include "testing/server/working_tree.h"

#include <fmt/format.h>

#include <type_traits>

namespace tulv::test_server {

namespace {

ModelResult<void> check_path(std::string_view path) {
  if (!WorkingTree::valid_path(path)) {
    return model_error(ModelCode::InvalidArgument, fmt::format("invalid path: '{}'", path));
  }
  return {};
}

ModelResult<void> not_found(std::string_view path) {
  return model_error(ModelCode::NotFound, fmt::format("path not found: {}", path));
}

// One directory level while the flat paths are folded into trees; it lives only for the duration
// of `write_trees`.
struct Node {
  std::map<std::string, Node> dirs;
  std::map<std::string, FileEntry> files;
};

// Works depth first, because an entry for a subdirectory needs the id that storing its tree
// returns.
ObjectId write_node(const Node& node, ObjectStore& store) {
  std::vector<GitTreeEntry> entries;
  for (const auto& [name, child] : node.dirs) {
    entries.push_back({name, kModeTree, write_node(child, store)});
  }
  for (const auto& [name, file] : node.files) entries.push_back({name, file.mode, file.blob});
  return store.put_tree(std::move(entries));
}

// Adds the files below `tree` to `out` under their full paths: "a.cc" in the subtree "src" becomes
// "src/a.cc". A missing tree at any depth fails the whole walk and may leave `out` partly filled.
// An empty subtree leaves no trace.
ModelResult<void> flatten(const ObjectStore& store, const ObjectId& tree, const std::string& prefix,
                          std::map<std::string, FileEntry>& out) {
  const std::vector<GitTreeEntry>* entries = store.tree(tree);
  if (entries == nullptr) {
    return model_error(ModelCode::NotFound, fmt::format("tree not found: {}", to_hex(tree)));
  }
  for (const GitTreeEntry& e : *entries) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.is_tree()) {
      if (auto r = flatten(store, e.id, path, out); !r) return r;
    } else {
      out[path] = FileEntry{e.mode, e.id};
    }
  }
  return {};
}

}  // namespace

// Accepts relative, slash-separated paths without empty, "." or ".." parts. That rules out a
// leading slash, a trailing slash and "a//b", as each produces an empty part.
bool WorkingTree::valid_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

ModelResult<WorkingTree> WorkingTree::from_tree(const ObjectStore& store, const ObjectId& tree) {
  WorkingTree out;
  // A partly filled tree is dropped on error, so callers get a complete one or none.
  if (auto r = flatten(store, tree, "", out.files_); !r) return std::unexpected(r.error());
  return out;
}

// A path is a directory when some file lies below it. With "a.txt" and "a/b", looking for "a/"
// skips "a.txt", because '.' sorts before '/', and lands on "a/b". The added slash also keeps "ab"
// from counting as inside "a".
bool WorkingTree::is_dir(std::string_view path) const {
  std::string prefix = std::string(path) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

// Tests the proper ancestors only: for "a/b/c" these are "a" and "a/b". Ancestors that do not
// exist pass, since adding the file creates them implicitly.
ModelResult<void> WorkingTree::check_parents_are_dirs(std::string_view path) const {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent(path.substr(0, slash));
    if (files_.contains(parent)) {
      return model_error(ModelCode::FailedPrecondition, fmt::format("not a directory: {}", parent));
    }
  }
  return {};
}

// Without a blob id the inline data is stored. With one, the data is ignored and the blob must
// already exist, so the map gets no dangling id from here.
ModelResult<ObjectId> WorkingTree::content_blob(const FileContent& content,
                                                ObjectStore& store) const {
  if (!content.blob) return store.put_blob(content.data);
  if (!store.blob(*content.blob)) {
    return model_error(ModelCode::NotFound,
                       fmt::format("blob not found: {}", to_hex(*content.blob)));
  }
  return *content.blob;
}

// Each branch finishes its checks before changing the map, so a failed operation leaves both the
// files and the invalidations as they were. Operations applied earlier are not undone here.
ModelResult<void> WorkingTree::apply(const FileOp& op, ObjectStore& store,
                                     std::vector<Invalidation>& invalidations) {
  return std::visit(
      [&](const auto& o) -> ModelResult<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, EmptyOp>) {
          return model_error(ModelCode::InvalidArgument, "operation names no file operation");
        } else if constexpr (std::is_same_v<T, CreateFile>) {
          if (auto r = check_path(o.path); !r) return r;
          // A mode of zero selects the ordinary file mode.
          std::uint32_t mode = o.mode == 0 ? kModeFile : o.mode;
          if (mode != kModeFile && mode != kModeExecutable && mode != kModeSymlink) {
            return model_error(ModelCode::InvalidArgument,
                               fmt::format("invalid file mode: {}", mode));
          }
          // Together with the parent check, this keeps a path from being a file and a directory at
          // once.
          if (is_dir(o.path)) {
            return model_error(ModelCode::FailedPrecondition,
                               fmt::format("is a directory: {}", o.path));
          }
          if (auto r = check_parents_are_dirs(o.path); !r) return r;
          auto blob = content_blob(o.content, store);
          if (!blob) return std::unexpected(blob.error());
          // An existing file at this path is replaced, mode included.
          files_[o.path] = FileEntry{mode, *blob};
          invalidations.push_back({o.path, false});
          return {};
        } else if constexpr (std::is_same_v<T, ModifyFile>) {
          if (auto r = check_path(o.path); !r) return r;
          auto it = files_.find(o.path);
          if (it == files_.end()) {
            if (is_dir(o.path)) {
              return model_error(ModelCode::FailedPrecondition,
                                 fmt::format("is a directory: {}", o.path));
            }
            return not_found(o.path);
          }
          auto blob = content_blob(o.content, store);
          if (!blob) return std::unexpected(blob.error());
          // Only the blob changes; the mode stays, so a symbolic link remains one.
          it->second.blob = *blob;
          invalidations.push_back({o.path, false});
          return {};
        } else if constexpr (std::is_same_v<T, DeletePath>) {
          if (auto r = check_path(o.path); !r) return r;
          // A file is removed whether or not the operation is recursive; the flag is just passed
          // on in the invalidation.
          if (files_.erase(o.path) == 1) {
            invalidations.push_back({o.path, o.recursive});
            return {};
          }
          if (!is_dir(o.path)) return not_found(o.path);
          if (!o.recursive) {
            return model_error(ModelCode::FailedPrecondition,
                               fmt::format("directory not empty: {}", o.path));
          }
          std::string prefix = o.path + "/";
          // Paths sharing a prefix are adjacent in the sorted map, so the walk can stop at the
          // first one outside the directory.
          auto it = files_.lower_bound(prefix);
          while (it != files_.end() && it->first.starts_with(prefix)) it = files_.erase(it);
          invalidations.push_back({o.path, true});
          return {};
        } else if constexpr (std::is_same_v<T, MovePath>) {
          if (auto r = check_path(o.from_path); !r) return r;
          if (auto r = check_path(o.to_path); !r) return r;
          bool from_file = files_.contains(o.from_path);
          bool from_dir = !from_file && is_dir(o.from_path);
          if (!from_file && !from_dir) return not_found(o.from_path);
          // Succeeds without an invalidation, since nothing changes; the source was still required
          // to exist.
          if (o.from_path == o.to_path) return {};
          // The slash matters: "a" may move to "ab" but not to "a/b".
          if (o.to_path.starts_with(o.from_path + "/")) {
            return model_error(ModelCode::InvalidArgument,
                               fmt::format("cannot move {} into itself", o.from_path));
          }
          if (auto r = check_parents_are_dirs(o.to_path); !r) return r;
          if (from_file) {
            // A file may replace another file at the target, but not a directory.
            if (is_dir(o.to_path)) {
              return model_error(ModelCode::FailedPrecondition,
                                 fmt::format("is a directory: {}", o.to_path));
            }
            FileEntry entry = files_.at(o.from_path);
            files_.erase(o.from_path);
            files_[o.to_path] = entry;
          } else {
            if (files_.contains(o.to_path)) {
              return model_error(ModelCode::FailedPrecondition,
                                 fmt::format("not a directory: {}", o.to_path));
            }
            if (is_dir(o.to_path)) {
              return model_error(ModelCode::FailedPrecondition,
                                 fmt::format("directory not empty: {}", o.to_path));
            }
            std::string prefix = o.from_path + "/";
            // Entries are set aside and inserted after the walk, so it meets source paths only.
            // Moving "a" to "b" turns "a/x/y" into "b/x/y".
            std::vector<std::pair<std::string, FileEntry>> moved;
            auto it = files_.lower_bound(prefix);
            while (it != files_.end() && it->first.starts_with(prefix)) {
              moved.emplace_back(o.to_path + "/" + it->first.substr(prefix.size()), it->second);
              it = files_.erase(it);
            }
            for (auto& [path, entry] : moved) files_[path] = entry;
          }
          // Both ends are reported, as the old path disappears and the new one gains content.
          invalidations.push_back({o.from_path, from_dir});
          invalidations.push_back({o.to_path, from_dir});
          return {};
        } else if constexpr (std::is_same_v<T, SetSymlink>) {
          if (auto r = check_path(o.path); !r) return r;
          if (is_dir(o.path)) {
            return model_error(ModelCode::FailedPrecondition,
                               fmt::format("is a directory: {}", o.path));
          }
          if (auto r = check_parents_are_dirs(o.path); !r) return r;
          // The link's target text is stored as its blob; an existing file here is replaced.
          files_[o.path] = FileEntry{kModeSymlink, store.put_blob(o.target)};
          invalidations.push_back({o.path, false});
          return {};
        } else if constexpr (std::is_same_v<T, SetMode>) {
          if (auto r = check_path(o.path); !r) return r;
          // Zero is refused here, unlike in CreateFile, and so is the symlink mode.
          if (o.mode != kModeFile && o.mode != kModeExecutable) {
            return model_error(ModelCode::InvalidArgument,
                               fmt::format("invalid file mode: {}", o.mode));
          }
          auto it = files_.find(o.path);
          if (it == files_.end()) {
            if (is_dir(o.path)) {
              return model_error(ModelCode::FailedPrecondition,
                                 fmt::format("is a directory: {}", o.path));
            }
            return not_found(o.path);
          }
          if (it->second.mode == kModeSymlink) {
            return model_error(ModelCode::FailedPrecondition,
                               fmt::format("is a symbolic link: {}", o.path));
          }
          it->second.mode = o.mode;
          invalidations.push_back({o.path, false});
          return {};
        }
      },
      op);
}

// For "src/a/b.cc" the loop descends into "src" and then "a", creating nodes as needed, and files
// "b.cc" there. With no files at all, an empty root tree is written.
ObjectId WorkingTree::write_trees(ObjectStore& store) const {
  Node root;
  for (const auto& [path, entry] : files_) {
    Node* node = &root;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', start)) {
      node = &node->dirs[path.substr(start, slash - start)];
      start = slash + 1;
    }
    node->files[path.substr(start)] = entry;
  }
  return write_node(root, store);
}

}  // namespace tulv::test_server
