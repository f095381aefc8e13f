#include "services/httpapiv1/live_state.h"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "events/hardware_events.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Step = platform::httpserver::WebSocketFeed::Step;

enum class Route { PatchList, ChangedEntries };

// A WebSocket session on the test's clock: its feed is asked for the next step when it woke, when
// the time it waits for has come and when a write ends, as the server asks it; a write ends
// `writeTakes` after it began (a slow client takes long).
class Session {
 public:
  Session(LiveState& live, Route route, Clock::time_point now, Clock::duration writeTakes = {})
      : woken(std::make_shared<bool>(true)), writeTakes(writeTakes) {
    auto wake = [woken = woken] { *woken = true; };
    feed =
        route == Route::PatchList ? live.OpenPatchList(wake, now) : live.OpenChangedEntries(wake);
  }

  void Run(Clock::time_point now) {
    if (writingUntil) {
      if (now < *writingUntil) return;
      writingUntil.reset();
      feed->Written(now);
    } else if (!*woken && !(waitingUntil && now >= *waitingUntil)) {
      return;
    }
    *woken = false;
    waitingUntil.reset();
    for (;;) {
      const Step step = feed->Next(now);
      if (step.kind == Step::Kind::WaitUntil) waitingUntil = step.until;
      if (step.kind != Step::Kind::Write) return;
      messages.push_back(*step.message);
      if (writeTakes > Clock::duration::zero()) {
        writingUntil = now + writeTakes;
        return;
      }
      feed->Written(now);
    }
  }

  std::vector<std::string> messages;

 private:
  std::shared_ptr<bool> woken;
  Clock::duration writeTakes;
  std::unique_ptr<platform::httpserver::WebSocketFeed> feed;
  std::optional<Clock::time_point> waitingUntil;
  std::optional<Clock::time_point> writingUntil;
};

EventPtr patchOf(uistate::Patch patch) {
  return std::make_shared<const uistate::Patch>(std::move(patch));
}

std::string lampID(int index) { return "hue:bridge:lamp" + std::to_string(index); }

// A home of lamps under a gradient, one step every 50 ms, with the other kinds of change mixed in
// now and then: reports, aliases, an assignment coming and going, a lamp forgotten and found
// again, scripts and triggers.
class Home {
 public:
  static constexpr int kLamps = 24;

  std::vector<EventPtr> Reports() const {
    std::vector<EventPtr> patches;
    for (int lamp = 0; lamp < kLamps; ++lamp) {
      for (auto& patch : report(lamp)) patches.push_back(std::move(patch));
    }
    return patches;
  }

  // What changes at `tick` (10 ms each), in order.
  std::vector<EventPtr> At(int tick) {
    std::vector<EventPtr> patches;
    if (tick % 5 == 0) {
      for (int lamp = 0; lamp < kLamps; ++lamp) patches.push_back(desired(lamp, tick));
    }
    switch (pick(12)) {
      case 0:
        for (auto& patch : report(pick(kLamps))) patches.push_back(std::move(patch));
        break;
      case 1:
        patches.push_back(patchOf(uistate::Patch(
            uistate::DevicePatch{.ID = lampID(pick(kLamps)),
                                 .AddAlias = "quorbel:room:Room" + std::to_string(pick(3))})));
        break;
      case 2: {
        auto solid = std::make_shared<effects::Solid>();
        solid->AnimationMS = 100 * pick(4);
        patches.push_back(patchOf(uistate::Patch(uistate::AssignmentPatch{
            .ID = assignment, .Effect = solid, .Match = "hue:**", .Origin = "ui"})));
        patches.push_back(patchOf(uistate::Patch(
            uistate::AssignmentPatch{.ID = assignment, .AddDeviceID = lampID(pick(kLamps))})));
        break;
      }
      case 3: {
        uistate::AssignmentPatch variables{.ID = assignment};
        variables.Variables = std::map<std::string, double>{{"temperature.avg", pick(30) / 2.0}};
        patches.push_back(patchOf(uistate::Patch(std::move(variables))));
        break;
      }
      case 4:
        patches.push_back(
            patchOf(uistate::Patch(uistate::AssignmentPatch{.ID = assignment, .Delete = true})));
        break;
      case 5: {
        const int lamp = pick(kLamps);
        patches.push_back(
            patchOf(uistate::Patch(uistate::DevicePatch{.ID = lampID(lamp), .Delete = true})));
        if (pick(2) == 0) {
          for (auto& patch : report(lamp)) patches.push_back(std::move(patch));
        }
        break;
      }
      case 6: {
        uistate::ScriptPatch script{.Name = pick(2) == 0 ? "evening" : "morning"};
        if (pick(3) != 0) script.Lines = std::vector<script::Line>(1 + pick(2));
        patches.push_back(patchOf(uistate::Patch(std::move(script))));
        break;
      }
      case 7: {
        uistate::TriggerPatch trigger;
        trigger.ID = assignment;
        trigger.Name = "at dusk";
        trigger.Delete = pick(3) == 0;
        patches.push_back(patchOf(uistate::Patch(std::move(trigger))));
        break;
      }
      default:
        break;
    }
    return patches;
  }

 private:
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }

  std::vector<EventPtr> report(int lamp) const {
    events::HardwareState state;
    state.ID = lampID(lamp);
    state.InternalName = "Lamp " + std::to_string(lamp);
    state.State.Power = true;
    state.State.Color = color::Parse("hs:30.00,0.500").value();
    return {patchOf(uistate::Patch(uistate::DevicePatch{.ID = state.ID, .HWState = state})),
            patchOf(uistate::Patch(
                uistate::DevicePatch{.ID = state.ID, .ActiveColorRGB = color::RGB{1, 0.75, 0.5}}))};
  }

  static EventPtr desired(int lamp, int tick) {
    device::State state;
    state.Power = true;
    state.Intensity = ((lamp + tick) % 20) / 20.0;
    state.Color =
        color::Parse("hs:" + std::to_string((lamp * 15 + tick) % 360) + ".00,1.000").value();
    return patchOf(uistate::Patch(uistate::DevicePatch{
        .ID = lampID(lamp), .DesiredState = state, .DesiredColorRGB = state.Color->ToRGB()->RGB}));
  }

  std::mt19937 random{16};
  const platform::Uuid assignment = *platform::Uuid::Parse("00000000-0000-4000-8000-0000000000aa");
};

// The picture of a "/subscribe-simple" client that replaces each named entry by the sent record
// and drops those sent as null.
json simpleClientPicture(const std::vector<std::string>& messages) {
  json picture = json::parse(messages.at(0)).at("full");
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const json message = json::parse(messages[i]);
    for (const auto& [map, entries] : message.items()) {
      for (const auto& [key, record] : entries.items()) {
        if (record.is_null()) {
          picture[map].erase(key);
        } else {
          picture[map][key] = record;
        }
      }
    }
  }
  return picture;
}

// The picture of a "/subscribe" client that read GET "/state" when it subscribed and applies every
// patch it is sent, in order.
json listClientPicture(const std::string& start, const std::vector<std::string>& messages) {
  uistate::Data picture;
  EXPECT_TRUE(uistate::FromJson(json::parse(start), picture));
  for (const std::string& message : messages) {
    const json list = json::parse(message);
    for (const json& element : list) {
      uistate::Patch patch;
      EXPECT_TRUE(uistate::FromJson(element, patch)) << element.dump();
      picture.ApplyInPlace(patch);
    }
  }
  return uistate::ToJson(picture);
}

// The same patches given to one live state patch by patch, as the bus carried them when every
// device step was a message of its own, and to another in the batches the bus now carries; every
// subscriber of one (early, late, slow) is sent byte for byte what its twin of the other is sent,
// and what each is sent leaves its client with the server's picture.
TEST(LiveState, PatchByPatchAndInBatchesEverySubscriberIsSentTheSameBytes) {
  LiveState oneByOne;
  LiveState batched;
  const Clock::time_point t0{};
  Home home;
  for (const EventPtr& patch : home.Reports()) oneByOne.Apply(std::span(&patch, 1));
  batched.Apply(home.Reports());

  struct Twins {
    Session single;
    Session batch;
    std::string start;  // GET "/state" when it subscribed
  };
  std::vector<std::unique_ptr<Twins>> sessions;
  auto open = [&](Route route, Clock::time_point now, Clock::duration writeTakes) {
    sessions.push_back(std::make_unique<Twins>(Twins{Session(oneByOne, route, now, writeTakes),
                                                     Session(batched, route, now, writeTakes),
                                                     *batched.StateJson()}));
  };
  for (Route route : {Route::ChangedEntries, Route::PatchList}) {
    open(route, t0, {});
    open(route, t0, {});
    open(route, t0, 700ms);  // a client that reads slowly
  }
  constexpr int kTicks = 400;
  for (int tick = 0; tick < kTicks; ++tick) {
    const Clock::time_point now = t0 + tick * 10ms;
    if (tick == 42) {
      open(Route::ChangedEntries, now, {});
      open(Route::PatchList, now, {});
    }
    const std::vector<EventPtr> patches = home.At(tick);
    for (const EventPtr& patch : patches) oneByOne.Apply(std::span(&patch, 1));
    if (!patches.empty()) batched.Apply(patches);
    for (auto& twins : sessions) {
      twins->single.Run(now);
      twins->batch.Run(now);
    }
  }
  // Long enough after the last change for every window to close and every write to end.
  for (int tick = kTicks; tick < kTicks + 300; ++tick) {
    for (auto& twins : sessions) {
      twins->single.Run(t0 + tick * 10ms);
      twins->batch.Run(t0 + tick * 10ms);
    }
  }

  const std::string state = *batched.StateJson();
  EXPECT_EQ(*oneByOne.StateJson(), state);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    const Twins& twins = *sessions[i];
    EXPECT_EQ(twins.single.messages, twins.batch.messages);
    ASSERT_GT(twins.batch.messages.size(), 2u);
    const bool simple = json::parse(twins.batch.messages.front()).contains("full");
    EXPECT_EQ(simple ? simpleClientPicture(twins.batch.messages)
                     : listClientPicture(twins.start, twins.batch.messages),
              json::parse(state));
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1
