#include "services/script/service.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "internal/jsontools/expect_read.h"
#include "services/effectenforcer/effect_enforcer.h"
#include "services/resolver.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "services/sun/sky.h"
#include "services/ticker.h"
#include "support/bus_recorder.h"
#include "support/local_time.h"
#include "support/wait_until.h"

namespace quorbel::script {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::BusRecorder;

bool isMarker(const SetVariable& set) { return set.Key == "done"; }

// Waits for the "done" marker that every test run ends with, and returns the assignments and
// variable settings recorded from `from` up to it, each as its description; `from` moves past it.
std::vector<std::string> takeRun(const BusRecorder& recorder, std::size_t& from) {
  const std::size_t start = from;
  if (!recorder.AwaitNext<SetVariable>(from, isMarker)) return {};
  std::vector<std::string> run;
  for (const auto& message : recorder.Messages(start, from - 1)) {
    if (message.As<commands::Assign>() || message.As<SetVariable>())
      run.push_back(message.command->CommandDescription());
  }
  return run;
}

// The devices assigned, in bus order, once there are `count` of them.
std::vector<std::string> assignedDevices(const BusRecorder& recorder, std::size_t count) {
  std::vector<std::string> devices;
  for (const auto& assigned : recorder.AwaitCount<events::DeviceAssigned>(count))
    devices.push_back(assigned->DeviceID);
  return devices;
}

std::vector<Line> lines(std::string_view text) {
  return jsontest::ExpectRead<LineList>(json::parse(text), FromJson).value_or(std::vector<Line>{});
}

constexpr std::string_view kMarker = R"({"set":{"scope":"global","key":"done","value":"1"}})";
constexpr std::string_view kLamp = R"({"manual":{"power":true}})";

class ScriptServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.JoinPrivileged(resolver);
    bus.Join(service);
    bus.Join(recorder);
    bus.Join(variables);
    // hue:b:1 and hue:b:2 are in the hall; IDs are announced out of order on purpose.
    for (const char* id : {"hue:b:3", "hue:b:1", "nanoleaf:c:9", "hue:b:2"}) {
      auto state = std::make_shared<events::HardwareState>();
      state->ID = id;
      bus.RunEvent(state);
    }
    bus.RunCommand(std::make_shared<commands::AddAlias>("hue:b:{1,2}", "quorbel:room:Hall"));
  }

  void update(std::string name, std::string_view text) {
    auto command = std::make_shared<Update>();
    command->Name = std::move(name);
    command->Lines = lines(text);
    bus.RunCommand(command);
  }

  void execute(std::string name, std::string match) {
    auto command = std::make_shared<Execute>();
    command->Name = std::move(name);
    command->Match = std::move(match);
    bus.RunCommand(command);
  }

  // Stores the lines with the marker after them, runs them over `match`, and returns the run.
  std::vector<std::string> run(std::string_view body, std::string match = "**") {
    std::string text(body);
    text.insert(text.size() - 1, std::string(text.size() > 2 ? "," : "") + std::string(kMarker));
    update("test", text);
    execute("test", std::move(match));
    return takeRun(*recorder, taken);
  }

  void waitForVariable(std::string_view key, std::string_view value) {
    testsupport::WaitUntil([&] { return variables->Get().Global(key) == value; });
    ASSERT_EQ(variables->Get().Global(key), value);
  }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
  std::shared_ptr<Variables> variables = NewVariables();
  std::shared_ptr<Service> service = NewService(resolver, variables);
  std::shared_ptr<BusRecorder> recorder = std::make_shared<BusRecorder>();
  std::size_t taken = 0;  // the recorder's position after the last run
};

TEST_F(ScriptServiceTest, FirstAssignmentOfADeviceWins) {
  EXPECT_THAT(run(R"([{"assign":{"match":"*","effect":{"manual":{"power":true}}}},
                      {"assign":{"match":"hue:b:1","effect":{"manual":{"power":false}}}}])"),
              ElementsAre("Assign({hue:b:1,hue:b:2,hue:b:3,nanoleaf:c:9}, Manual(on))"));
}

TEST_F(ScriptServiceTest, AssignmentTakesMatchedDevicesInIdOrder) {
  EXPECT_THAT(run(R"([{"assign":{"match":"quorbel:room:Hall","effect":{"manual":{"power":true}}}},
                      {"assign":{"match":"hue:*:3","effect":{"manual":{"power":false}}}},
                      {"assign":{"match":"nanoleaf:[","effect":{"manual":{"power":false}}}},
                      {"assign":{"match":"hue:**","effect":{"manual":{"power":false}}}}])"),
              ElementsAre("Assign(hue:b:{1,2}, Manual(on))", "Assign(hue:b:3, Manual(off))"));
}

TEST_F(ScriptServiceTest, SelectionNarrowsTheDevicesButSharesTheAssignedSet) {
  EXPECT_THAT(
      run(R"([{"select":{"match":"hue:b:2","then":[
                  {"assign":{"match":"*","effect":{"manual":{"power":true}}}},
                  {"set":{"scope":"devices","key":"k","value":"inside"}}]}},
              {"select":{"match":"*","then":[{"set":{"scope":"devices","key":"k","value":"none"}}]}},
              {"select":{"match":"quorbel:room:Hall","then":[
                  {"assign":{"match":"*","effect":{"manual":{"power":false}}}}]}},
              {"assign":{"match":"*","effect":{"manual":{"power":false}}}},
              {"set":{"scope":"devices","key":"k","value":"outside"}}])"),
      ElementsAre(
          "Assign(hue:b:2, Manual(on))", "script.SetVariable(devices(hue:b:2), k, inside)",
          "Assign(hue:b:1, Manual(off))", "Assign({hue:b:3,nanoleaf:c:9}, Manual(off))",
          "script.SetVariable(devices(hue:b:1, hue:b:2, hue:b:3, nanoleaf:c:9), k, outside)"));
}

TEST_F(ScriptServiceTest, SetLinesWriteTheirScopes) {
  EXPECT_THAT(run(R"([{"set":{"scope":"global","key":"a","value":"1"}},
                      {"set":{"scope":"match","key":"b","value":"2"}},
                      {"set":{"scope":"room","key":"c","value":"3"}},
                      {"set":{"scope":"devices","key":"d","value":""}}])",
                  "quorbel:room:Hall"),
              ElementsAre("script.SetVariable(global, a, 1)",
                          "script.SetVariable(tag(quorbel:room:Hall), b, 2)",
                          "script.SetVariable(devices(hue:b:1, hue:b:2), d, )"));
}

TEST_F(ScriptServiceTest, ConditionsSeeTheRunsOwnChangesButNotThoseOfABranch) {
  EXPECT_THAT(
      run(R"([{"set":{"scope":"global","key":"mode","value":"night"}},
              {"if":{"condition":{"scope":"global","key":"mode","op":"eq","value":"night"},
                     "then":[{"set":{"scope":"global","key":"branch","value":"set"}},
                             {"if":{"condition":{"scope":"global","key":"branch","op":"exists"},
                                    "then":[{"set":{"scope":"global","key":"seen","value":"inside"}}]}}],
                     "else":[{"set":{"scope":"global","key":"wrong","value":"else"}}]}},
              {"if":{"condition":{"scope":"global","key":"branch","op":"exists"},
                     "then":[{"set":{"scope":"global","key":"wrong","value":"leaked"}}],
                     "else":[{"set":{"scope":"global","key":"seen","value":"after"}}]}},
              {"select":{"match":"hue:**","then":[{"set":{"scope":"global","key":"selected","value":"1"}}]}},
              {"if":{"condition":{"scope":"global","key":"selected","op":"exists","not":true},
                     "then":[{"set":{"scope":"global","key":"seen","value":"select"}}]}}])"),
      ElementsAre(
          "script.SetVariable(global, mode, night)", "script.SetVariable(global, branch, set)",
          "script.SetVariable(global, seen, inside)", "script.SetVariable(global, seen, after)",
          "script.SetVariable(global, selected, 1)", "script.SetVariable(global, seen, select)"));
}

TEST_F(ScriptServiceTest, ALaterRunReadsTheStoredVariables) {
  run(R"([{"if":{"condition":{"scope":"global","key":"x","op":"exists"},
                 "then":[{"set":{"scope":"global","key":"x","value":"again"}}],
                 "else":[{"set":{"scope":"global","key":"x","value":"first"}}]}}])");
  waitForVariable("x", "first");
  EXPECT_THAT(run(R"([{"if":{"condition":{"scope":"global","key":"x","op":"exists"},
                             "then":[{"set":{"scope":"global","key":"y","value":"seen"}}]}}])"),
              ElementsAre("script.SetVariable(global, y, seen)"));
}

TEST_F(ScriptServiceTest, IncompleteLinesDoNothingAndTheRunGoesOn) {
  EXPECT_THAT(run(R"([{"if":{"then":[{"set":{"scope":"global","key":"a","value":"then"}}],
                             "else":[{"set":{"scope":"global","key":"a","value":"else"}}]}},
                      {"assign":{"match":"*"}},
                      {},
                      {"select":{"match":"nothing:*","then":[{"set":{"scope":"global","key":"a","value":"x"}}]}},
                      {"assign":{"match":"hue:b:1","effect":{"manual":{"power":true}}}}])"),
              ElementsAre("Assign(hue:b:1, Manual(on))"));
}

TEST_F(ScriptServiceTest, UnknownScriptAndEmptyTargetDoNothing) {
  update("known", R"([{"assign":{"match":"*","effect":{"manual":{"power":true}}}}])");
  execute("unknown", "**");
  execute("known", "nothing:*");
  EXPECT_THAT(run("[]"), IsEmpty());
}

TEST_F(ScriptServiceTest, TriggerRunsPreScriptAndPostOverItsTarget) {
  update("evening", R"([{"set":{"scope":"match","key":"step","value":"script"}}])");
  auto fire = [&](std::string scriptName, int minute) {
    auto trigger = std::make_shared<UpdateTrigger>();
    trigger->ID = platform::Uuid::Random();
    trigger->Event = "Time";
    trigger->Parameter = "07:0" + std::to_string(minute);
    trigger->ScriptTarget = "quorbel:room:Hall";
    trigger->ScriptName = std::move(scriptName);
    trigger->ScriptPre = lines(R"([{"set":{"scope":"devices","key":"step","value":"pre"}}])");
    trigger->ScriptPost = lines(R"([{"set":{"scope":"global","key":"step","value":"post"}},)" +
                                std::string(kMarker) + "]");
    bus.RunCommand(trigger);
    ::testing::internal::CaptureStdout();
    bus.RunEvent(std::make_shared<events::Time>(7, minute));
    auto ran = takeRun(*recorder, taken);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[TRIGGER] Running " + trigger->ID.String() + " for 2 devices: Time(07:0" +
                           std::to_string(minute) + ")\n");
    return ran;
  };
  EXPECT_THAT(fire("evening", 1),
              ElementsAre("script.SetVariable(devices(hue:b:1, hue:b:2), step, pre)",
                          "script.SetVariable(tag(quorbel:room:Hall), step, script)",
                          "script.SetVariable(global, step, post)"));
  EXPECT_THAT(fire("unknown", 2),
              ElementsAre("script.SetVariable(devices(hue:b:1, hue:b:2), step, pre)",
                          "script.SetVariable(global, step, post)"));
}

TEST_F(ScriptServiceTest, AssignmentsNameTheRunThatMadeThemAndTriggersTellWhenTheyRan) {
  const std::size_t from = recorder->Count();
  run(R"([{"assign":{"match":"*","effect":{"manual":{"power":true}}}}])");
  auto assigns = recorder->All<commands::Assign>(from);
  ASSERT_EQ(assigns.size(), 1U);
  EXPECT_EQ(assigns[0]->Origin, "script:test");

  auto trigger = std::make_shared<UpdateTrigger>();
  trigger->ID = platform::Uuid::Random();
  trigger->Event = "Time";
  trigger->Parameter = "07:00";
  trigger->ScriptTarget = "hue:b:1";
  trigger->ScriptPre = lines(std::string(R"([{"assign":{"match":"*","effect":)") +
                             std::string(kLamp) + "}}," + std::string(kMarker) + "]");
  bus.RunCommand(trigger);
  const auto before = std::chrono::system_clock::now();
  bus.RunEvent(std::make_shared<events::Time>(7, 0));
  takeRun(*recorder, taken);
  const auto after = std::chrono::system_clock::now();
  assigns = recorder->All<commands::Assign>(from);
  ASSERT_EQ(assigns.size(), 2U);
  EXPECT_EQ(assigns[1]->Origin, "trigger:" + trigger->ID.String());
  const auto ran = recorder->AwaitCount<TriggerRan>(1);
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0]->ID, trigger->ID);
  EXPECT_GE(ran[0]->Time, before);
  EXPECT_LE(ran[0]->Time, after);
}

TEST_F(ScriptServiceTest, DeletedTriggerNoLongerFires) {
  auto trigger = std::make_shared<UpdateTrigger>();
  trigger->ID = platform::Uuid::Random();
  trigger->Event = "Button";
  trigger->DeviceMatch = "hue:b:3";
  trigger->Parameter = "initial_press";
  trigger->ScriptPre = lines(R"([{"set":{"scope":"global","key":"pressed","value":"yes"}}])");
  bus.RunCommand(trigger);
  auto remove = std::make_shared<DeleteTrigger>();
  remove->ID = trigger->ID;
  bus.RunCommand(remove);
  bus.RunEvent(std::make_shared<events::ButtonPressed>("hue:b:3", "initial_press"));
  EXPECT_THAT(run("[]"), IsEmpty());
}

TEST(ScriptServiceEnforcerTest, CompactMatchReachesExactlyTheTakenDevices) {
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  auto resolver = std::make_shared<services::Resolver>();
  auto recorder = std::make_shared<BusRecorder>();
  bus.JoinPrivileged(resolver);
  bus.Join(effectenforcer::NewService(resolver, {.ticking = effectenforcer::Ticking::Manual}));
  bus.Join(NewService(resolver, NewVariables()));
  bus.Join(recorder);
  // hue:b:10 and hue:b:11 share the prefix hue:b:1 with hue:b:1 itself, which is not taken.
  for (const char* id : {"hue:b:1", "hue:b:10", "hue:b:11", "hue:b:2"}) {
    auto state = std::make_shared<events::HardwareState>();
    state->ID = id;
    bus.RunEvent(state);
  }
  auto update = std::make_shared<Update>();
  update->Name = "s";
  update->Lines = lines(R"([{"assign":{"match":"hue:b:1","effect":{"manual":{"power":false}}}},
                            {"assign":{"match":"hue:b:2","effect":{"manual":{"power":false}}}},
                            {"assign":{"match":"*","effect":{"manual":{"power":true}}}}])");
  bus.RunCommand(update);
  auto execute = std::make_shared<Execute>();
  execute->Name = "s";
  execute->Match = "hue:**";
  bus.RunCommand(execute);
  EXPECT_THAT(assignedDevices(*recorder, 4),
              ElementsAre("hue:b:1", "hue:b:2", "hue:b:10", "hue:b:11"));
}

// Sun triggers over a place, with the minutes of the clock as the ticker sends them.
class SunTriggerTest : public ::testing::Test {
 protected:
  void start(std::optional<sun::Place> place, const char* timeZone = "Europe/Berlin") {
    zone.emplace(timeZone);
    if (place) sky = std::make_shared<const sun::Sky>(*place);
    bus.JoinPrivileged(resolver);
    bus.Join(NewService(resolver, variables, sky));
    bus.Join(recorder);
    bus.Join(variables);
    auto state = std::make_shared<events::HardwareState>();
    state->ID = "hue:b:1";
    bus.RunEvent(state);
  }

  platform::Uuid store(std::string event, std::string parameter) {
    auto trigger = std::make_shared<UpdateTrigger>();
    trigger->ID = platform::Uuid::Random();
    trigger->Name = "evening";
    trigger->Event = std::move(event);
    trigger->Parameter = std::move(parameter);
    trigger->ScriptTarget = "hue:b:1";
    trigger->ScriptPre = lines(std::string("[{\"assign\":{\"match\":\"*\",\"effect\":") +
                               std::string(kLamp) + "}}]");
    bus.RunCommand(trigger);
    return trigger->ID;
  }

  // The minute that a local clock shows at `clock` on 2024-06-`day`.
  void at(int day, const char* clock) {
    const auto time = testsupport::LocalTime(2024, 6, day, clock);
    const services::ClockTime shown = services::LocalClockTime(time);
    bus.RunEvent(std::make_shared<events::Time>(shown.Hour, shown.Minute, time));
  }

  // Waits until the service has handled everything sent before.
  void settle() {
    auto update = std::make_shared<Update>();
    update->Name = "settle";
    update->Lines = lines("[" + std::string(kMarker) + "]");
    bus.RunCommand(update);
    auto execute = std::make_shared<Execute>();
    execute->Name = "settle";
    execute->Match = "**";
    bus.RunCommand(execute);
    ASSERT_TRUE(recorder->AwaitNext<SetVariable>(taken, isMarker));
  }

  std::vector<std::optional<std::chrono::system_clock::time_point>> schedules(
      const platform::Uuid& id) const {
    std::vector<std::optional<std::chrono::system_clock::time_point>> next;
    for (const auto& scheduled : recorder->All<TriggerScheduled>()) {
      if (scheduled->ID == id) next.push_back(scheduled->Next);
    }
    return next;
  }

  std::optional<testsupport::TimeZone> zone;
  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
  std::shared_ptr<Variables> variables = NewVariables();
  std::shared_ptr<const sun::Sky> sky;
  std::shared_ptr<BusRecorder> recorder = std::make_shared<BusRecorder>();
  std::size_t taken = 0;
};

const sun::Place kBerlin{52.52, 13.405, 0};

// Sunset in Berlin on 2024-06-21 is at 21:33:23, so "sunset-20" falls on 21:13.
TEST_F(SunTriggerTest, FiresOnceAtItsMinuteEvenWhenTheClockIsSetBack) {
  start(kBerlin);
  const auto id = store("Sun", "sunset-20");
  at(21, "12:00");
  at(21, "21:12");
  at(21, "21:13");
  // The clock is set back over the firing, as a time server might.
  at(21, "21:12");
  at(21, "21:13");
  at(21, "21:14");
  settle();
  const auto ran = recorder->All<TriggerRan>();
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0]->ID, id);
  const auto next = schedules(id);
  ASSERT_GE(next.size(), 3U);
  // Stored (from the real clock), seen at noon of the test's date, then after the firing.
  EXPECT_EQ(next[1], testsupport::LocalTime(2024, 6, 21, "21:13"));
  ASSERT_TRUE(next.back());
  EXPECT_EQ(sun::LocalDate(*next.back()),
            (sun::Date{std::chrono::year(2024), std::chrono::June, std::chrono::day(22)}));
  EXPECT_EQ(recorder->All<commands::Assign>().size(), 1U);
}

TEST_F(SunTriggerTest, APolarDayFiresNothingAndSaysSoOnceADay) {
  start(sun::Place{69.6492, 18.9553, 0}, "Europe/Oslo");
  const auto id = store("Sun", "sunset");
  at(21, "12:00");
  at(21, "23:59");
  at(22, "00:00");
  settle();
  EXPECT_TRUE(recorder->All<TriggerRan>().empty());
  std::vector<std::string> told;
  for (const auto& log : recorder->All<events::Log>()) {
    if (log->Code == "sun_event_missing") told.push_back(log->Message);
  }
  EXPECT_THAT(told, ElementsAre(::testing::HasSubstr("No sunset on 2024-06-21"),
                                ::testing::HasSubstr("No sunset on 2024-06-22")));
  EXPECT_THAT(told[0], ::testing::HasSubstr("stays above the horizon"));
  const auto next = schedules(id);
  ASSERT_TRUE(next.back());
  EXPECT_EQ(static_cast<unsigned>(sun::LocalDate(*next.back()).month()), 7U);
}

TEST_F(SunTriggerTest, TimesAreShownForClockAndSunTriggersOnly) {
  start(std::nullopt);
  const auto clock = store("Time", "07:05");
  const auto sunless = store("Sun", "sunrise");
  const auto button = store("Button", "initial_press");
  at(21, "06:00");
  at(21, "07:05");
  settle();
  EXPECT_EQ(schedules(clock).back(), testsupport::LocalTime(2024, 6, 22, "07:05"));
  EXPECT_THAT(schedules(sunless), ::testing::Each(std::nullopt));
  EXPECT_THAT(schedules(button), IsEmpty());
  // The clock trigger fired by its time of day; the sun trigger, without a place, never does.
  ASSERT_EQ(recorder->All<TriggerRan>().size(), 1U);
  EXPECT_EQ(recorder->All<TriggerRan>()[0]->ID, clock);
}

}  // namespace
}  // namespace quorbel::script
