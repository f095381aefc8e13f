#include "services/httpapiv1/subscription.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;
using Kind = Feed::Step::Kind;

struct Named final : Event {
  explicit Named(std::string name) : name(std::move(name)) {}
  std::string EventDescription() const override { return name; }
  std::string name;
};

EventPtr patch(std::string name) { return std::make_shared<const Named>(std::move(name)); }

std::string joined(std::span<const EventPtr> batch) {
  std::string text;
  for (const EventPtr& item : batch) text += (text.empty() ? "" : ",") + item->EventDescription();
  return text;
}

const Clock::time_point t0{};

TEST(SubscriptionQueue, KeepsOrderRefusesBeyondItsRoomAndWakes) {
  SubscriptionQueue queue;
  int wakes = 0;
  queue.SetWake([&] { ++wakes; });
  for (std::size_t i = 0; i < SubscriptionQueue::kRoom; ++i) {
    ASSERT_TRUE(queue.Offer(patch(std::to_string(i))));
  }
  EXPECT_FALSE(queue.TakeOverflow());
  EXPECT_FALSE(queue.Offer(patch("lost")));
  EXPECT_EQ(wakes, static_cast<int>(SubscriptionQueue::kRoom));

  std::vector<EventPtr> batch;
  EXPECT_EQ(queue.TakeInto(batch, 2), 2u);
  EXPECT_TRUE(queue.Offer(patch("late")));
  EXPECT_EQ(queue.TakeInto(batch), SubscriptionQueue::kRoom - 1);
  EXPECT_EQ(batch.front()->EventDescription(), "0");
  EXPECT_EQ(batch.back()->EventDescription(), "late");
  EXPECT_TRUE(queue.TakeOverflow());
  EXPECT_FALSE(queue.TakeOverflow());
}

struct FeedFixture : ::testing::Test {
  std::shared_ptr<SubscriptionQueue> queue = std::make_shared<SubscriptionQueue>();
  int detached = 0;
  Detach detach = [this] { ++detached; };

  void offer(std::initializer_list<const char*> names) {
    for (const char* name : names) queue->Offer(patch(name));
  }
  void overflow() {
    for (std::size_t i = 0; i <= SubscriptionQueue::kRoom; ++i) queue->Offer(patch("x"));
  }
};

void expectWrite(const Feed::Step& step, std::string_view message) {
  ASSERT_EQ(step.kind, Kind::Write);
  EXPECT_EQ(*step.message, message);
}

void expectWait(const Feed::Step& step, Clock::time_point until) {
  ASSERT_EQ(step.kind, Kind::WaitUntil);
  EXPECT_EQ(step.until, until);
}

using PatchListFeedTest = FeedFixture;

TEST_F(PatchListFeedTest, HoldsSoonPatchesUntilASecondAfterTheLastMessage) {
  PatchListFeed feed(queue, joined, detach, t0);
  EXPECT_EQ(feed.Next(t0 + 100ms).kind, Kind::Idle);
  offer({"a"});
  expectWait(feed.Next(t0 + 100ms), t0 + 1s);
  offer({"b", "c"});
  expectWait(feed.Next(t0 + 500ms), t0 + 1s);
  expectWrite(feed.Next(t0 + 1s), "a,b,c");
  feed.Written(t0 + 1010ms);

  offer({"d"});
  expectWait(feed.Next(t0 + 1959ms), t0 + 2010ms);
}

TEST_F(PatchListFeedTest, SendsALatePatchAtOnceAndAlone) {
  PatchListFeed feed(queue, joined, detach, t0);
  offer({"a", "b"});
  expectWrite(feed.Next(t0 + 950ms), "a");
  feed.Written(t0 + 960ms);
  expectWait(feed.Next(t0 + 960ms), t0 + 1960ms);
  offer({"c"});
  expectWrite(feed.Next(t0 + 1960ms), "b,c");
}

TEST_F(PatchListFeedTest, ClosesALaggingSubscriberAndDetachesWhenGone) {
  {
    PatchListFeed feed(queue, joined, detach, t0);
    overflow();
    EXPECT_EQ(feed.Next(t0 + 2s).kind, Kind::Close);
    EXPECT_EQ(detached, 0);
  }
  EXPECT_EQ(detached, 1);
}

using ChangedEntriesFeedTest = FeedFixture;

TEST_F(ChangedEntriesFeedTest, StartsWithTheFullSnapshotThenCollectsWindows) {
  int fulls = 0;
  ChangedEntriesFeed feed(
      queue, [&] { return "full" + std::to_string(++fulls); }, joined, detach);
  offer({"a"});
  expectWrite(feed.Next(t0), "full1");
  expectWait(feed.Next(t0 + 5ms), t0 + 335ms);
  offer({"b"});
  expectWait(feed.Next(t0 + 100ms), t0 + 335ms);
  expectWrite(feed.Next(t0 + 335ms), "a,b");
  EXPECT_EQ(feed.Next(t0 + 400ms).kind, Kind::Idle);

  offer({"c"});
  expectWait(feed.Next(t0 + 500ms), t0 + 830ms);
  expectWrite(feed.Next(t0 + 830ms), "c");
}

TEST_F(ChangedEntriesFeedTest, EndsTheWindowWithTheFullSnapshotAfterLostPatches) {
  int fulls = 0;
  ChangedEntriesFeed feed(
      queue, [&] { return "full" + std::to_string(++fulls); }, joined, detach);
  expectWrite(feed.Next(t0), "full1");
  offer({"a"});
  expectWait(feed.Next(t0 + 10ms), t0 + 340ms);
  overflow();
  expectWait(feed.Next(t0 + 20ms), t0 + 340ms);
  overflow();
  expectWrite(feed.Next(t0 + 340ms), "full2");
  EXPECT_EQ(feed.Next(t0 + 400ms).kind, Kind::Idle);

  overflow();
  expectWait(feed.Next(t0 + 500ms), t0 + 830ms);
  expectWrite(feed.Next(t0 + 830ms), "full3");
  offer({"b"});
  expectWait(feed.Next(t0 + 900ms), t0 + 1230ms);
  expectWrite(feed.Next(t0 + 1230ms), "b");
}

}  // namespace
}  // namespace quorbel::httpapiv1
