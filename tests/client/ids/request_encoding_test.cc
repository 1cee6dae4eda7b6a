/*
 * Compares serialized requests with hand-built wire bytes to pin which fields are sent and which
 * are left out. Messages are filled through the generated setters, then serialized and matched
 * against strings made by the vi and ld helpers. This guards the difference between a field that
 * is absent and one that is present with a zero value, which a server can tell apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/ids.h"
#include "tests/client/ids/wire_bytes.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {
namespace {

using namespace wire;

// Presence decides what goes on the wire: implicit scalars vanish when empty, zero or false;
// optional scalars, nested messages and chosen oneof members go out whenever they are set.
TEST(RequestEncoding, PresenceRulesDecideWhatGoesOnTheWire) {
  // An id message holding all-zero bytes is not empty: its field 1 has a length of 20 or 16, so it
  // is written in full.
  const std::string zero_oid = ld(1, std::string(20, '\0'));
  const std::string zero_change = ld(1, std::string(16, '\0'));

  vcs::GetCommitRequest commit;
  Oid().to_wire(commit.mutable_commit_oid());

  vcs::GetChangeRequest change;
  ChangeId().to_wire(change.mutable_change_id());
  change.set_include_files(false);
  // The copy differs from the original only in the presence of the flag, so the two cases show
  // that clearing it, not setting it to false, removes its bytes.
  vcs::GetChangeRequest change_without_flag = change;
  change_without_flag.clear_include_files();

  vcs::ListTreeRequest tree;
  tree.set_repo_id("r");
  Oid().to_wire(tree.mutable_tree_oid());
  tree.set_include_sizes(true);
  // Calling the mutable accessor is enough to make a nested message present; with nothing set
  // inside, it goes out as a key and a zero length.
  tree.mutable_page();

  vcs::GetBlobRequest blob;
  blob.mutable_range();

  vcs::ApplyOpsRequest apply;
  apply.set_expected_last_op_id(0);
  // An element of a repeated message field is written even when empty, because leaving it out
  // would change the element count.
  apply.add_ops();

  vcs::SetXattrsRequest xattrs;
  xattrs.add_entries()->set_value("");
  // A negative int32 is sign-extended to 64 bits before encoding, hence the value of all ones in
  // the expected bytes.
  xattrs.add_entries()->set_flags(-1);

  vcs::CreateChangeRequest create;
  *create.add_parent_oids() = Oid().to_wire();
  create.set_message("");

  vcs::SnapshotChangeRequest snapshot;
  ChangeId().to_wire(snapshot.mutable_change_id());
  snapshot.set_expected_last_op_id(0);

  vcs::ListRefsRequest refs;
  refs.set_prefix("refs/heads/");
  refs.set_start_after("");

  vcs::WatchChangeOpsRequest watch;
  // This field has no presence, so zero equals unset and the whole request serializes to nothing,
  // unlike the expected op ids above.
  watch.set_resume_op_id(0);

  vcs::Op delete_op;
  delete_op.mutable_delete_path()->set_path("d");
  delete_op.mutable_delete_path()->set_recursive(false);

  vcs::Op modify_op;
  modify_op.mutable_modify_file()->set_path("m");
  // Choosing a oneof member is itself information, so empty data must still be sent to say that
  // the content is inline.
  modify_op.mutable_modify_file()->set_data("");

  vcs::PropertyEntry number_entry;
  number_entry.set_number(0);

  struct Case {
    const char* what;
    // The table refers to the messages built above and does not copy them, so they must outlive it
    // and keep their contents until the loop has run.
    const google::protobuf::Message& message;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty repo id and zero commit id", commit, ld(2, zero_oid)},
      {"optional flag present and false", change, ld(2, zero_change) + vi(3, 0)},
      {"optional flag absent", change_without_flag, ld(2, zero_change)},
      {"true flag and an empty page selector", tree,
       ld(1, "r") + ld(2, zero_oid) + vi(3, 1) + ld(4, "")},
      {"whole-blob range as an empty message", blob, ld(3, "")},
      {"expected op id zero and an op with no member", apply, vi(3, 0) + ld(4, "")},
      {"present empty value; negative int32 takes ten bytes", xattrs,
       ld(3, ld(2, "")) + ld(3, vi(3, 0xFFFFFFFFFFFFFFFFull))},
      {"one parent and an empty message", create, ld(4, zero_oid) + ld(7, "")},
      {"snapshot with op id zero", snapshot, ld(2, zero_change) + vi(3, 0)},
      {"optional string present and empty", refs, ld(2, "refs/heads/") + ld(4, "")},
      {"resume id zero left out", watch, ""},
      {"non-recursive delete carries only its path", delete_op, ld(2, ld(1, "d"))},
      {"chosen empty inline data still written", modify_op, ld(6, ld(1, "m") + ld(3, ""))},
      {"chosen oneof number zero still written", number_entry, vi(3, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message.SerializeAsString(), c.bytes) << c.what;
  }
  // One key byte plus ten varint bytes: 64 bits at seven per byte need ten.
  EXPECT_EQ(xattrs.entries(1).SerializeAsString().size(), 11u);
}

// A created file carries its path, its content member and its mode. Field order on the wire is
// free (every parser accepts any order), so the test reads the fields back rather than the bytes.
TEST(RequestEncoding, CreatedFileCarriesInlineDataAndMode) {
  vcs::CreateFileOp op;
  op.set_path("a/b.txt");
  op.set_data("");
  // The mode is a decimal literal here and takes three varint bytes, so its field is four bytes
  // long.
  op.set_mode(100644);
  const std::string bytes = op.SerializeAsString();
  EXPECT_NE(bytes.find(ld(4, "")), std::string::npos);
  EXPECT_NE(bytes.find(vi(3, 100644)), std::string::npos);
  // The sizes add up to 9 + 2 + 4 = 15 bytes. Together with the searches above, this rules out
  // extra fields without fixing the order.
  EXPECT_EQ(bytes.size(), ld(1, "a/b.txt").size() + ld(4, "").size() + vi(3, 100644).size());

  vcs::CreateFileOp by_id;
  blob_oid("x").to_wire(by_id.mutable_blob_oid());
  // With only the blob id chosen, the empty path and zero mode add no bytes.
  EXPECT_EQ(by_id.SerializeAsString(), ld(2, blob_oid("x").to_wire().SerializeAsString()));
}

}  // namespace
}  // namespace tulv::client
