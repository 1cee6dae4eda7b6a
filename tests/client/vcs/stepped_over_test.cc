// The other writers' operations the client keeps for the next generation's drain: what it cannot
// keep is counted, never lost silently.

#include <gtest/gtest.h>

#include <vector>

#include "vcs_fixture.h"

namespace tulv::client::testing {
namespace {

class VcsSteppedOver : public VcsFixture {};

std::vector<vcs::OpEvent> events(std::uint64_t from, std::uint64_t through) {
  std::vector<vcs::OpEvent> out;
  for (std::uint64_t id = from; id <= through; ++id) {
    vcs::OpEvent& event = out.emplace_back();
    event.set_op_id(id);
    event.add_invalidations()->set_path("f" + std::to_string(id));
  }
  return out;
}

// Past the list's cap of 4096 the oldest go, and the list says up to where operations may be
// missing, as a ledger past its cap does; the bounds a drain took in are forgotten unless raised
// since, and another change starts the list over.
TEST_F(VcsSteppedOver, TheOldestPastTheCapAreCountedAsDropped) {
  const ChangeId change = new_change();
  client_->keep_stepped_over(change, events(1, 4098));
  VcsClient::SteppedOver kept = client_->stepped_over(change);
  ASSERT_EQ(kept.events.size(), 4096u);
  EXPECT_EQ(kept.events.front().op_id(), 3u);
  EXPECT_EQ(kept.dropped_through, 2u);
  EXPECT_EQ(kept.lost_through, 2u);

  client_->keep_stepped_loss(change, 9, 5);
  client_->forget_stepped_loss(change, 2, 2);
  kept = client_->stepped_over(change);
  EXPECT_EQ(kept.lost_through, 9u);
  EXPECT_EQ(kept.dropped_through, 5u);
  client_->forget_stepped_loss(change, 9, 5);
  EXPECT_EQ(client_->stepped_over(change).lost_through, 0u);

  client_->keep_stepped_loss(change, 9, 5);
  const ChangeId other = new_change();
  client_->keep_stepped_over(other, events(1, 1));
  EXPECT_TRUE(client_->stepped_over(change).empty());
  EXPECT_EQ(client_->stepped_over(other).lost_through, 0u);
}

}  // namespace
}  // namespace tulv::client::testing
