/*
 * Checks how changes wait for WebSocket subscribers and when they go out. A ChangeLog serves many
 * readers and keeps the newest patch of each entry; a SubscriptionQueue keeps patches in order and
 * lets a newer one stand in for a waiting one where their footprints allow it. On top of these,
 * ChangedEntriesFeed takes its messages from a reader of the log and PatchListFeed from a queue.
 * Both answer Next(now) with a write, a wait or idle, and Written(now) tells them that a write has
 * ended. Time is passed in, so no test sleeps.
 */
#include "services/httpapiv1/subscription.h"

#include <limits>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "events/hardware_events.h"
#include "services/uistate/data.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;
using Step = platform::httpserver::WebSocketFeed::Step;
using Kind = Step::Kind;

// An event that is nothing but a name, so that a composed message can be compared as plain text.
struct Named final : Event {
  explicit Named(std::string name) : name(std::move(name)) {}
  std::string EventDescription() const override { return name; }
  std::string name;
};

EventPtr patch(std::string name) { return std::make_shared<const Named>(std::move(name)); }

// Serves as the composer of both the log and the patch list feed. It keeps the order of the batch,
// and an empty batch gives an empty text.
std::string joined(std::span<const EventPtr> batch) {
  std::string text;
  for (const EventPtr& item : batch) text += (text.empty() ? "" : ",") + item->EventDescription();
  return text;
}

// Just an origin: the tests depend on distances from it and not on its value.
const Clock::time_point t0{};

// A change log whose messages are the names of the patches it hands over, counting how many
// messages it composed.
struct NamedLog {
  int composed = 0;
  // The composer captures this, so a NamedLog has to stay where it was built; a copy or a moved
  // one would count into the old object.
  ChangeLog log{[this](std::span<const EventPtr> patches) {
    ++composed;
    return joined(patches);
  }};

  // Each patch is about the entry of its name, or of what comes before the first space.
  void note(std::initializer_list<const char*> names) {
    std::vector<ChangeLog::Change> changes;
    // "even again" is a patch about the entry "even". In a name without a space find gives npos,
    // and substr then takes the whole name as the entry.
    for (std::string name : names) changes.push_back({name.substr(0, name.find(' ')), patch(name)});
    log.Note(std::move(changes));
  }
};

TEST(ChangeLog, AReaderIsSentTheNewestPatchOfEachEntryChangedSinceItsLastMessage) {
  NamedLog named;
  int wakes = 0;
  auto reader = named.log.Join([&] { ++wakes; });
  EXPECT_FALSE(reader->Waiting());
  // Leaves two patches out of 200. The next note adds "other" and replaces "even" by "even again",
  // which moves to the end, hence "odd,other,even again" and not the order in which the entries
  // first changed.
  for (int i = 0; i < 200; ++i) named.note({i % 2 == 0 ? "even" : "odd"});
  named.note({"other", "even again"});
  EXPECT_EQ(wakes, 1) << "only the change that found the reader waiting wakes it";
  EXPECT_TRUE(reader->Waiting());
  EXPECT_EQ(*reader->Take(), "odd,other,even again");

  EXPECT_FALSE(reader->Waiting());
  // Two changes of one entry within a single note also shrink to the later one. The Take above
  // left the reader with nothing unsent, so this note wakes it a second time.
  named.note({"odd again", "odd later"});
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(*reader->Take(), "odd later");
  EXPECT_EQ(*reader->Take(), "") << "nothing new: a message of no entries";
}

TEST(ChangeLog, ReadersThatTakeTheSameChangesShareOneMessage) {
  NamedLog named;
  auto first = named.log.Join([] {});
  auto second = named.log.Join([] {});
  named.note({"a", "b"});
  auto late = named.log.Join([] {});
  named.note({"c"});
  const auto message = first->Take();
  EXPECT_EQ(*message, "a,b,c");
  // The results of Take are compared without dereferencing them, so two equal texts composed
  // separately would not pass.
  EXPECT_EQ(second->Take(), message) << "the same text, shared";
  EXPECT_EQ(*late->Take(), "c") << "what was noted before it joined is in its snapshot";
  // One composition for "a,b,c", which two readers share, and one for "c".
  EXPECT_EQ(named.composed, 2);

  // Once the late reader's oldest unsent change is everybody's, it shares again.
  named.note({"a"});
  // Takes "a" ahead of the others, so the readers stand at different places: "b,c" is still unsent
  // for this one and "a,b,c" for the other two. After those are taken, all three are level again
  // and can share.
  auto atOnce = late->Take();
  named.note({"b", "c"});
  EXPECT_EQ(*atOnce, "a");
  EXPECT_EQ(*first->Take(), "a,b,c");
  EXPECT_EQ(*second->Take(), "a,b,c");
  EXPECT_EQ(*late->Take(), "b,c");
  named.note({"a", "b", "c"});
  EXPECT_EQ(late->Take(), first->Take());
}

TEST(ChangeLog, HoldsOneChangePerEntryForAReaderThatFallsBehindAndNoneWithoutReaders) {
  NamedLog named;
  named.note({"a", "b"});
  EXPECT_EQ(named.log.Size(), 0u) << "nobody will ever be sent these";
  auto slow = named.log.Join([] {});
  auto quick = named.log.Join([] {});
  // The quick reader is sent each round while the slow one takes nothing. For the slow one 300
  // changes are noted, but each round replaces the three patches of the round before.
  for (int i = 0; i < 100; ++i) {
    named.note({"a", "b", "c"});
    quick->Take();
  }
  EXPECT_EQ(named.log.Size(), 3u);
  EXPECT_EQ(*slow->Take(), "a,b,c");
  EXPECT_EQ(named.log.Size(), 0u) << "both readers were sent everything";
  named.note({"d"});
  // A reader that goes away no longer holds changes back, but "d" must stay for the one that
  // remains.
  slow.reset();
  EXPECT_EQ(named.log.Size(), 1u) << "the quick reader has not been sent d yet";
  quick.reset();
  EXPECT_FALSE(named.log.HasReaders());
  EXPECT_EQ(named.log.Size(), 0u);
}

// A random stream of the UI state's patches over a few entries: an effect's steps, hub reports,
// alias changes, assignments coming and going, scripts and triggers.
class PatchStream {
 public:
  explicit PatchStream(unsigned seed) : random(seed) {}

  // Of 13 equally likely draws, three give a desired state and two an assignment patch; each other
  // kind has one. Desired states are the most frequent, as they are while an effect runs.
  uistate::Patch Next() {
    switch (pick(13)) {
      case 0:
      case 1:
      case 2:
        return desired();
      case 3:
        return hardware();
      case 4:
        return alias();
      case 5:
      case 6:
        return assignment();
      case 7:
        return deviceOther();
      case 8: {
        uistate::ScriptPatch script{.Name = oneOf({"s1", "s2"}), .Lines = {}};
        // In one case out of three the script stays without lines, which the test below treats as
        // its removal.
        if (pick(3) != 0) script.Lines = std::vector<script::Line>(1 + pick(2));
        return uistate::Patch(std::move(script));
      }
      case 9: {
        uistate::TriggerPatch trigger;
        // Triggers draw from the same two ids as assignments, so an id alone does not tell which
        // entry a patch is about.
        trigger.ID = assignments[pick(2)];
        trigger.Name = oneOf({"t", "u"});
        trigger.Delete = pick(3) == 0;
        return uistate::Patch(std::move(trigger));
      }
      case 10:
        return uistate::Patch(uistate::TriggerRunPatch{
            .ID = assignments[pick(2)],
            .Time = std::chrono::system_clock::time_point(std::chrono::seconds(pick(9)))});
      case 11: {
        uistate::HubPatch hub;
        hub.ID = oneOf({"hue:h", "tradfri:g:5684"});
        hub.State = oneOf({"connecting", "connected"});
        hub.Delete = pick(4) == 0;
        return uistate::Patch(std::move(hub));
      }
      default:
        return uistate::Patch(uistate::VariablePatch{.Scope = oneOf({"global", "match:x"}),
                                                     .Key = oneOf({"a", "b", "c"}),
                                                     .Value = oneOf({"", "1", "2"})});
    }
  }

  // What the HTTP service names a patch by.
  static std::string Subject(const uistate::Patch& patch) {
    // The leading letter keeps the kinds apart: an assignment and a trigger with the same id would
    // otherwise share one subject. A trigger's runs do share the subject of the trigger.
    if (patch.Device) return "d" + patch.Device->ID;
    if (patch.Assignment) return "a" + patch.Assignment->ID.String();
    if (patch.Script) return "s" + patch.Script->Name;
    if (patch.Hub) return "h" + patch.Hub->ID;
    // The key is left out, so patches for "a" and "b" in one scope have the same subject, and
    // their footprints must keep one from replacing the other.
    if (patch.Variable) return "v" + patch.Variable->Scope;
    if (patch.TriggerRun) return "t" + patch.TriggerRun->ID.String();
    // Reached when no other member is set, so the patch must hold a trigger.
    return "t" + patch.Trigger->ID.String();
  }

 private:
  // The bounds of the distribution are inclusive, hence count - 1; count must be at least 1.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }
  std::string oneOf(std::initializer_list<const char*> choices) {
    return *(choices.begin() + pick(static_cast<int>(choices.size())));
  }
  uistate::DevicePatch device() { return {.ID = oneOf({"hue:1", "hue:2", "hue:3"})}; }

  uistate::Patch desired() {
    uistate::DevicePatch patch = device();
    device::State state;
    state.Intensity = pick(100) / 100.0;
    patch.DesiredState = state;
    // Half of the steps carry no color. If such a step replaced an earlier one that did, the
    // reader would miss that color.
    if (pick(2) == 0) patch.DesiredColorRGB = color::RGB{pick(2) * 1.0, 0.5, 0};
    return uistate::Patch(std::move(patch));
  }
  uistate::Patch hardware() {
    uistate::DevicePatch patch = device();
    // A report brings either the state or the metadata, so two reports on the same device need not
    // replace each other.
    if (pick(2) == 0) {
      events::HardwareState state;
      state.ID = patch.ID;
      state.InternalName = oneOf({"Lamp", "Desk"});
      state.State.Power = pick(2) == 0;
      patch.HWState = state;
    } else {
      events::HardwareMetadata metadata;
      metadata.ID = patch.ID;
      metadata.Icon = oneOf({"bulb", "strip"});
      patch.HWMetadata = metadata;
    }
    return uistate::Patch(std::move(patch));
  }
  uistate::Patch alias() {
    uistate::DevicePatch patch = device();
    // One draw in three removes the alias, which may well be one the device does not have at that
    // time.
    const std::string alias =
        oneOf({"quorbel:name:Desk", "quorbel:name:Hall", "quorbel:icon:star", "quorbel:tag:x"});
    (pick(3) == 0 ? patch.RemoveAlias : patch.AddAlias) = alias;
    return uistate::Patch(std::move(patch));
  }
  uistate::Patch deviceOther() {
    uistate::DevicePatch patch = device();
    switch (pick(6)) {
      case 0:
        patch.Assignment = assignments[pick(2)];
        break;
      case 1:
        patch.ClearAssignment = true;
        break;
      case 2:
        patch.ActiveColorRGB = color::RGB{0, 0, pick(2) * 1.0};
        break;
      case 3:
        patch.ClearActiveColorRGB = true;
        break;
      case 4:
        patch.Sensors = uistate::DeviceSensors{.LastMotion = pick(9) * 1.0, .Temperature = {}};
        break;
      default:
        // One draw in six forgets the device; later patches may then name the same id again.
        patch.Delete = true;
    }
    return uistate::Patch(std::move(patch));
  }
  uistate::Patch assignment() {
    uistate::AssignmentPatch patch{.ID = assignments[pick(2)]};
    switch (pick(6)) {
      case 0: {
        auto solid = std::make_shared<effects::Solid>();
        solid->AnimationMS = pick(3) * 100;
        patch.Effect = solid;
        // Match and origin come with some effects only, so a later effect patch does not always
        // set as much as an earlier one.
        if (pick(2) == 0) {
          patch.Match = oneOf({"hue:*", "hue:**"});
          patch.Origin = oneOf({"ui", "script:s1"});
        }
        break;
      }
      case 1:
        patch.Variables = std::map<std::string, double>{{"level", pick(5) * 1.0}};
        if (pick(3) == 0) patch.Match = oneOf({"hue:*", "hue:{1,2}"});
        break;
      case 2:
        patch.AddDeviceID = oneOf({"hue:1", "hue:2", "hue:3"});
        break;
      case 3:
        patch.RemoveDeviceID = oneOf({"hue:1", "hue:2", "hue:3"});
        break;
      default:
        // Two of the six draws end here, and half of them leave Delete false: such a patch carries
        // nothing but its id.
        patch.Delete = pick(2) == 0;
    }
    return uistate::Patch(std::move(patch));
  }

  std::mt19937 random;
  // Drawn anew for each stream: a seed repeats the choices made, not these ids.
  const platform::Uuid assignments[2] = {platform::Uuid::Random(), platform::Uuid::Random()};
};

// A reader who applies every patch it is sent, in order, ends with the picture of one who saw
// them all, however the messages fall.
TEST(SubscriptionQueue, NewestPerChangeLeavesAReaderWithThePictureOfEveryPatch) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    PatchStream stream(seed);
    std::mt19937 messages(seed);
    SubjectNumbers subjects;
    SubscriptionQueue queue;
    uistate::Data everything;
    uistate::Data reader;
    // Applies at most limit patches to the reader's picture; the rest stay in the queue, where
    // later patches may still replace them.
    auto send = [&](std::size_t limit) {
      std::vector<EventPtr> batch;
      queue.TakeInto(batch, limit);
      for (const EventPtr& patch : batch) reader = reader.WithPatch(*As<uistate::Patch>(patch));
    };
    for (int i = 0; i < 200; ++i) {
      auto patch = std::make_shared<const uistate::Patch>(stream.Next());
      everything = everything.WithPatch(*patch);
      const std::string subject = PatchStream::Subject(*patch);
      queue.Offer(patch, subjects.Of(subject),
                  std::make_shared<const uistate::PatchFootprint>(uistate::FootprintOf(*patch)));
      // True when the patch takes its entry away. The subject is released after the offer, as the
      // offer needs its number, and patches with that number may still be waiting in the queue.
      if ((patch->Device && patch->Device->Delete) ||
          (patch->Assignment && patch->Assignment->Delete) ||
          (patch->Script && script::LinesOf(patch->Script->Lines).empty()) ||
          (patch->Trigger && patch->Trigger->Delete) || (patch->Hub && patch->Hub->Delete) ||
          (patch->Variable && patch->Variable->Value.empty())) {
        subjects.Release(subject);
      }
      // One step in 40 sends a single patch and one in 40 sends what there is, about ten sends in
      // 200 steps. Long waits between them give newer patches many chances to stand in, and a send
      // of one splits a run of patches that belong together.
      const unsigned moment = messages() % 40;
      if (moment == 0) send(1);
      if (moment == 1) send(std::numeric_limits<std::size_t>::max());
    }
    // Drains the queue, since the two pictures can be equal only once nothing waits.
    send(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(uistate::ToJson(reader).dump(), uistate::ToJson(everything).dump());
  }
}

// Sequences where standing in goes wrong unless the footprints hold what the patches read.
TEST(SubscriptionQueue, NewestPerChangeKeepsWhatALaterPatchDependsOn) {
  const auto id = platform::Uuid::Random();
  auto effect = [&](std::int64_t animation) {
    auto solid = std::make_shared<effects::Solid>();
    solid->AnimationMS = animation;
    return uistate::Patch(uistate::AssignmentPatch{.ID = id, .Effect = solid});
  };
  auto variables = [&](double level) {
    uistate::AssignmentPatch patch{.ID = id};
    patch.Variables = std::map<std::string, double>{{"level", level}};
    return uistate::Patch(std::move(patch));
  };
  auto state = [](const char* name) {
    uistate::DevicePatch patch{.ID = "hue:1"};
    patch.HWState = events::HardwareState{};
    patch.HWState->InternalName = name;
    return uistate::Patch(std::move(patch));
  };
  auto alias = [](const char* text, bool add) {
    uistate::DevicePatch patch{.ID = "hue:1"};
    (add ? patch.AddAlias : patch.RemoveAlias) = text;
    return uistate::Patch(std::move(patch));
  };
  // In three of the four sequences another change of the same entry sits between two patches of
  // one kind. Dropping the older of the two, or moving it, alters what the patch in between is
  // applied to. The second sequence has two reports in a row with different names.
  const std::vector<uistate::Patch> cases[] = {
      {effect(100), variables(1), effect(200)},
      {state("Lamp"), state("Desk")},
      {state("Lamp"), alias("quorbel:name:Lamp", false), state("Lamp")},
      {alias("quorbel:name:Hall", true), state("Lamp"), alias("quorbel:name:Hall", false),
       state("Lamp")},
  };
  for (const auto& patches : cases) {
    SCOPED_TRACE(patches.size());
    SubjectNumbers subjects;
    SubscriptionQueue queue;
    uistate::Data everything;
    for (const uistate::Patch& patch : patches) {
      everything = everything.WithPatch(patch);
      queue.Offer(std::make_shared<const uistate::Patch>(patch),
                  subjects.Of(PatchStream::Subject(patch)),
                  std::make_shared<const uistate::PatchFootprint>(uistate::FootprintOf(patch)));
    }
    std::vector<EventPtr> batch;
    // Takes once, after the whole sequence was offered, so that each patch has waited as long as
    // it can.
    queue.TakeInto(batch);
    uistate::Data reader;
    for (const EventPtr& patch : batch) reader = reader.WithPatch(*As<uistate::Patch>(patch));
    EXPECT_EQ(uistate::ToJson(reader).dump(), uistate::ToJson(everything).dump());
  }
}

// An effect's steps and the hubs' reports back, for a second: what waits is one patch of each
// kind per device.
TEST(SubscriptionQueue, NewestPerChangeHoldsAboutOnePatchPerEntryAndKindOfChange) {
  SubjectNumbers subjects;
  SubscriptionQueue queue;
  for (int step = 0; step < 20; ++step) {
    for (const char* id : {"hue:1", "hue:2", "hue:3"}) {
      uistate::DevicePatch desired{.ID = id};
      desired.DesiredState = device::State{};
      desired.DesiredState->Intensity = step / 20.0;
      desired.DesiredColorRGB = color::RGB{step / 20.0, 0, 0};
      uistate::DevicePatch reported{.ID = id};
      reported.HWState = events::HardwareState{};
      reported.HWState->InternalName = "Lamp";
      for (auto& patch : {std::make_shared<const uistate::Patch>(std::move(desired)),
                          std::make_shared<const uistate::Patch>(std::move(reported))}) {
        // A device's desired and reported patches have the same subject here, so the footprints
        // alone must keep one kind from replacing the other. Of 20 * 3 * 2 = 120 offers, 3 * 2 = 6
        // remain.
        queue.Offer(patch, subjects.Of(id),
                    std::make_shared<const uistate::PatchFootprint>(uistate::FootprintOf(*patch)));
      }
    }
  }
  std::vector<EventPtr> batch;
  EXPECT_EQ(queue.TakeInto(batch), 6u);
}

struct FeedFixture : ::testing::Test {
  // Shared, because a feed under test is given the queue too while the test goes on offering to
  // it.
  std::shared_ptr<SubscriptionQueue> queue = std::make_shared<SubscriptionQueue>();
  SubjectNumbers subjects;
  int detached = 0;
  Detach detach = [this] { ++detached; };

  // Each patch's subject is its name; no patch stands in for another.
  void offer(std::initializer_list<const char*> names) {
    for (const char* name : names)
      queue->Offer(patch(name), subjects.Of(name), std::make_shared<uistate::PatchFootprint>());
  }
};

void expectWrite(const Step& step, std::string_view message) {
  // A failed ASSERT leaves this helper but not the test that called it. It is needed here because
  // a step that is not a write may have no message to dereference.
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
  // Opening the feed at t0 counts as the last message, so the first patch waits for t0 + 1s, and
  // the patches offered later do not move that moment.
  expectWait(feed.Next(t0 + 100ms), t0 + 1s);
  offer({"b", "c"});
  expectWait(feed.Next(t0 + 500ms), t0 + 1s);
  expectWrite(feed.Next(t0 + 1s), "a,b,c");
  feed.Written(t0 + 1010ms);

  offer({"d"});
  // The second runs from the end of the write at 1010ms, not from its start at 1000ms, which gives
  // 2010ms. At 1959ms, 949ms have passed, just too few for a patch to go at once.
  expectWait(feed.Next(t0 + 1959ms), t0 + 2010ms);
}

TEST_F(PatchListFeedTest, SendsALatePatchAtOnceAndAlone) {
  PatchListFeed feed(queue, joined, detach, t0);
  offer({"a", "b"});
  // After 950ms a patch no longer waits for the full second. Just the first one goes, and "b" is
  // held until a second after the write ended: 960ms + 1s = 1960ms.
  expectWrite(feed.Next(t0 + 950ms), "a");
  feed.Written(t0 + 960ms);
  expectWait(feed.Next(t0 + 960ms), t0 + 1960ms);
  offer({"c"});
  expectWrite(feed.Next(t0 + 1960ms), "b,c");
}

TEST_F(PatchListFeedTest, DetachesWhenGone) {
  { PatchListFeed feed(queue, joined, detach, t0); }
  // The feed's short scope has ended, and its destruction must have detached it exactly once.
  EXPECT_EQ(detached, 1);
}

TEST(ChangedEntriesFeed, StartsWithTheFullSnapshotThenCollectsWindows) {
  NamedLog named;
  int fulls = 0;
  // The snapshot is composed when the first message is asked for, but the reader joined before
  // that. A change noted in between, such as "a", is therefore sent again in the first window.
  ChangedEntriesFeed feed(named.log.Join([] {}), [&] { return "full" + std::to_string(++fulls); });
  named.note({"a"});
  expectWrite(feed.Next(t0), "full1");
  // The window opens when Next first finds a change and lasts 330ms: 5ms + 330ms = 335ms. "b"
  // arrives inside it and does not extend it.
  expectWait(feed.Next(t0 + 5ms), t0 + 335ms);
  named.note({"b"});
  expectWait(feed.Next(t0 + 100ms), t0 + 335ms);
  expectWrite(feed.Next(t0 + 335ms), "a,b");
  EXPECT_EQ(feed.Next(t0 + 400ms).kind, Kind::Idle);

  named.note({"c"});
  expectWait(feed.Next(t0 + 500ms), t0 + 830ms);
  expectWrite(feed.Next(t0 + 830ms), "c");
}

TEST(ChangedEntriesFeed, AQuietSubscriptionHearsFromTheServerAfterFifteenSeconds) {
  using std::chrono::seconds;
  NamedLog named;
  ChangedEntriesFeed feed(named.log.Join([] {}), [] { return std::string("full"); });
  expectWrite(feed.Next(t0), "full");
  EXPECT_EQ(feed.Next(t0 + 5ms).kind, Kind::Idle) << "not before the snapshot is out";
  feed.Written(t0 + 10ms);
  // The fifteen seconds run from the end of the write at 10ms, not from the call at 20ms.
  expectWait(feed.Next(t0 + 20ms), t0 + 10ms + seconds(15));
  expectWrite(feed.Next(t0 + 10ms + seconds(15)), "");  // names no entries
  feed.Written(t0 + seconds(16));

  // Changes reset the count.
  named.note({"a"});
  // The last write ended at 16s, so a quiet feed would have waited until 31s; the change brings
  // the next message forward to 20.33s.
  expectWait(feed.Next(t0 + seconds(20)), t0 + seconds(20) + 330ms);
  expectWrite(feed.Next(t0 + seconds(20) + 330ms), "a");
  feed.Written(t0 + seconds(21));
  // Counts again from the latest write: 21s + 15s = 36s.
  expectWait(feed.Next(t0 + seconds(21)), t0 + seconds(36));
}

TEST(ChangedEntriesFeed, AWindowUnderHeavyTrafficNamesEachEntryOnce) {
  NamedLog named;
  ChangedEntriesFeed feed(named.log.Join([] {}), [] { return std::string("full"); });
  expectWrite(feed.Next(t0), "full");
  named.note({"a"});
  expectWait(feed.Next(t0 + 10ms), t0 + 340ms);
  // 3000 changes come down to three. The "a" noted before the loop is replaced as well, so it
  // takes the place of its newest patch, between "b" and "c".
  for (int i = 0; i < 1000; ++i) named.note({"b", "a", "c"});
  expectWrite(feed.Next(t0 + 340ms), "b,a,c");
  EXPECT_EQ(feed.Next(t0 + 400ms).kind, Kind::Idle);
}

}  // namespace
}  // namespace quorbel::httpapiv1
