/*
 * Computes object ids by building the bytes git hashes for each kind of object and passing them to
 * one SHA-1 routine. Trees are put in git's order first and commits are written out as text, so a
 * single byte out of place changes the id.
 */
#include "testing/server/git_objects.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace tulv::test_server {

namespace {

// The character that follows `name` when git compares tree entries: a tree sorts as name + "/".
int sort_char(const GitTreeEntry& e, std::size_t at) {
  // `git_tree_less` asks for the position where the shorter name ends: a file gives 0 there and so
  // sorts before longer names, as "a" before "ab".
  if (at < e.name.size()) return static_cast<unsigned char>(e.name[at]);
  return e.is_tree() ? '/' : 0;
}

bool git_tree_less(const GitTreeEntry& a, const GitTreeEntry& b) {
  std::size_t common = std::min(a.name.size(), b.name.size());
  int c = std::memcmp(a.name.data(), b.name.data(), common);
  if (c != 0) return c < 0;
  return sort_char(a, common) < sort_char(b, common);
}

void append_signature(std::string& out, std::string_view role, const std::string& name,
                      const std::string& email, std::int64_t time) {
  out.append(role).append(" ").append(name).append(" <").append(email).append("> ");
  out.append(std::to_string(time)).append(" +0000\n");
}

}  // namespace

ObjectId git_object_id(std::string_view type, std::string_view body) {
  std::string header = std::string(type) + " " + std::to_string(body.size());
  // Pushed by itself because a "\0" literal appended as a C string would add nothing. For the blob
  // "abc" the header is "blob 3" and this byte.
  header.push_back('\0');
  ObjectId out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, body.data(), body.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

ObjectId git_blob_id(std::string_view content) { return git_object_id("blob", content); }

void sort_git_tree(std::vector<GitTreeEntry>& entries) {
  std::sort(entries.begin(), entries.end(), git_tree_less);
}

std::string git_tree_body(const std::vector<GitTreeEntry>& sorted_entries) {
  std::string body;
  for (const GitTreeEntry& e : sorted_entries) {
    // The mode's decimal digits are already git's octal text, so a tree is written as 40000,
    // without a leading zero.
    body.append(std::to_string(e.mode)).append(" ").append(e.name);
    body.push_back('\0');
    body.append(as_bytes(e.id));
  }
  return body;
}

ObjectId git_tree_id(std::vector<GitTreeEntry>& entries) {
  sort_git_tree(entries);
  return git_object_id("tree", git_tree_body(entries));
}

std::string git_commit_body(const GitCommit& commit) {
  std::string body = "tree " + to_hex(commit.tree) + "\n";
  for (const ObjectId& p : commit.parents) body.append("parent ").append(to_hex(p)).append("\n");
  append_signature(body, "author", commit.author_name, commit.author_email, commit.author_time);
  append_signature(body, "committer", commit.committer_name, commit.committer_email,
                   commit.committer_time);
  // Nothing is added after the message, so the same text with and without a final newline gets
  // different ids.
  body.append("\n").append(commit.message);
  return body;
}

ObjectId git_commit_id(const GitCommit& commit) {
  return git_object_id("commit", git_commit_body(commit));
}

}  // namespace tulv::test_server
