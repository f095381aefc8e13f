#include "services/httpapiv1/subscription.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;
using Step = platform::httpserver::WebSocketFeed::Step;
using Kind = Step::Kind;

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
  for (std::size_t i = 0; i < kBoundedQueueRoom; ++i) {
    ASSERT_TRUE(queue.Offer(patch(std::to_string(i))));
  }
  EXPECT_FALSE(queue.TakeOverflow());
  EXPECT_FALSE(queue.Offer(patch("lost")));
  EXPECT_EQ(wakes, 1) << "only the patch that found the queue empty wakes the taker";

  std::vector<EventPtr> batch;
  EXPECT_EQ(queue.TakeInto(batch, 2), 2u);
  EXPECT_TRUE(queue.Offer(patch("late")));
  EXPECT_EQ(queue.TakeInto(batch), kBoundedQueueRoom - 1);
  EXPECT_EQ(batch.front()->EventDescription(), "0");
  EXPECT_EQ(batch.back()->EventDescription(), "late");
  EXPECT_TRUE(queue.TakeOverflow());
  EXPECT_FALSE(queue.TakeOverflow());
  EXPECT_TRUE(queue.Offer(patch("again")));
  EXPECT_EQ(wakes, 2);
}

TEST(SubscriptionQueue, NewestPerSubjectKeepsTheNewestOfEachInOrderAndNeverRefuses) {
  SubjectNumbers subjects;
  SubscriptionQueue queue(SubscriptionQueue::Kind::NewestPerSubject);
  int wakes = 0;
  queue.SetWake([&] { ++wakes; });
  constexpr int offers = 3 * static_cast<int>(kBoundedQueueRoom);
  for (int i = 0; i < offers; ++i) {
    ASSERT_TRUE(queue.Offer(patch(std::to_string(i)), subjects.Of(i % 2 == 0 ? "even" : "odd")));
  }
  ASSERT_TRUE(queue.Offer(patch("other"), subjects.Of("other")));
  EXPECT_EQ(wakes, 1);

  std::vector<EventPtr> batch;
  EXPECT_EQ(queue.TakeInto(batch, 1), 1u);
  EXPECT_TRUE(queue.Waiting());
  queue.Offer(patch("even again"), subjects.Of("even"));
  queue.Offer(patch("odd again"), subjects.Of("odd"));
  EXPECT_EQ(queue.TakeInto(batch), 3u);
  EXPECT_EQ(joined(batch), std::to_string(offers - 2) + ",other,even again,odd again");
  EXPECT_FALSE(queue.TakeOverflow());
  EXPECT_FALSE(queue.Waiting());
}

TEST(SubscriptionQueue, NewestPerSubjectKeepsAGoneEntrysLastPatchWhenItsSlotIsReused) {
  SubjectNumbers subjects;
  SubscriptionQueue queue(SubscriptionQueue::Kind::NewestPerSubject);
  const Subject gone = subjects.Of("gone");
  queue.Offer(patch("gone changed"), gone);
  queue.Offer(patch("gone deleted"), gone);
  subjects.Release("gone");
  const Subject next = subjects.Of("next");
  EXPECT_EQ(next.slot, gone.slot);
  queue.Offer(patch("next added"), next);
  queue.Offer(patch("gone is back"), subjects.Of("gone"));
  queue.Offer(patch("next changed"), next);

  std::vector<EventPtr> batch;
  EXPECT_EQ(queue.TakeInto(batch), 3u);
  EXPECT_EQ(joined(batch), "gone deleted,gone is back,next changed");
}

struct FeedFixture : ::testing::Test {
  explicit FeedFixture(SubscriptionQueue::Kind kind = SubscriptionQueue::Kind::Bounded)
      : queue(std::make_shared<SubscriptionQueue>(kind)) {}

  std::shared_ptr<SubscriptionQueue> queue;
  SubjectNumbers subjects;
  int detached = 0;
  Detach detach = [this] { ++detached; };

  // Each patch's subject is its name.
  void offer(std::initializer_list<const char*> names) {
    for (const char* name : names) queue->Offer(patch(name), subjects.Of(name));
  }
  void overflow() {
    for (std::size_t i = 0; i <= kBoundedQueueRoom; ++i) queue->Offer(patch("x"));
  }
};

void expectWrite(const Step& step, std::string_view message) {
  ASSERT_EQ(step.kind, Kind::Write);
  EXPECT_EQ(*step.message, message);
}

void expectWait(const Step& step, Clock::time_point until) {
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

struct ChangedEntriesFeedTest : FeedFixture {
  ChangedEntriesFeedTest() : FeedFixture(SubscriptionQueue::Kind::NewestPerSubject) {}
};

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

TEST_F(ChangedEntriesFeedTest, AWindowUnderHeavyTrafficNamesEachEntryOnce) {
  ChangedEntriesFeed feed(
      queue, [] { return std::string("full"); }, joined, detach);
  expectWrite(feed.Next(t0), "full");
  offer({"a"});
  expectWait(feed.Next(t0 + 10ms), t0 + 340ms);
  for (std::size_t i = 0; i < 10 * kBoundedQueueRoom; ++i) offer({"b", "a", "c"});
  expectWrite(feed.Next(t0 + 340ms), "b,a,c");
  EXPECT_EQ(feed.Next(t0 + 400ms).kind, Kind::Idle);
}

}  // namespace
}  // namespace quorbel::httpapiv1
