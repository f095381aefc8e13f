#include "services/hue/send_schedule.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/hue/recorded_home.h"
#include "services/hue/records.h"
#include "support/fixtures.h"

namespace quorbel::hue {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::recordedhome;
using hub::Clock;

ResourceUpdate colour(double x) {
  ResourceUpdate update;
  update.ColorXY = color::XY{x, 0.3};
  update.TransitionDuration = 101ms;
  return update;
}

device::State wanting(double x) {
  device::State state;
  state.Color = color::Color{};
  state.Color->XY = color::XY{x, 0.3};
  return state;
}

const UpdateAnswer kTaken{200, std::nullopt, {}};

class SendScheduleTest : public testing::Test {
 protected:
  // Two light requests a second, one group request.
  Clock::time_point at = Clock::time_point(1h);
  std::function<Clock::time_point()> clock = [this] { return at; };
  hub::RequestBudget lights{2, clock};
  hub::RequestBudget groups{1, clock};
  SendSchedule schedule{lights, &groups, clock};

  // One pass in which every light of `ids` still differs; what went out, each taken.
  std::vector<std::string> pass(const std::vector<std::string>& ids,
                                const std::set<std::string>& persons = {},
                                const std::vector<LightGroup>& lightGroups = {},
                                std::unordered_map<std::string, device::State> desired = {}) {
    std::map<std::string, ResourceUpdate> updates;
    for (const std::string& id : ids) updates.emplace(id, colour(0.2));
    std::vector<std::string> sent;
    for (const PlannedRequest& request : schedule.Plan(updates, persons, lightGroups, desired)) {
      sent.push_back(request.target.ID);
      schedule.Answered(request, kTaken);
    }
    return sent;
  }
  // Moves the clock to the next chance to send, and returns how far that was.
  Clock::duration waitForChance() {
    const auto next = schedule.NextChance();
    EXPECT_TRUE(next);
    const Clock::duration waited = std::max(*next - at, Clock::duration::zero());
    at = std::max(at, *next);
    return waited;
  }
};

// An animation that keeps every light changing: the lights take turns, at an even pace within
// the budget, and none waits for more than its share.
TEST_F(SendScheduleTest, ChangingLightsTakeTurnsAtAnEvenPaceWithinTheBudget) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<std::string> order;
  std::vector<Clock::time_point> times;
  for (int i = 0; i < 9; ++i) {
    for (const std::string& sent : pass(ids)) {
      order.push_back(sent);
      times.push_back(at);
    }
    waitForChance();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a", "b", "c"}));
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 500ms);
}

// A light that showed what it should for a pass (an effect came round to its colour) is not sent
// then, and keeps its place: the oldest shown state goes first.
TEST_F(SendScheduleTest, ALightThatMatchedForAMomentKeepsItsPlace) {
  EXPECT_EQ(pass({"a", "b", "c"}), std::vector<std::string>{"a"});
  waitForChance();
  EXPECT_EQ(pass({"a", "b"}), std::vector<std::string>{"b"});
  waitForChance();
  EXPECT_EQ(pass({"a", "b", "c"}), std::vector<std::string>{"c"});
  waitForChance();
  EXPECT_EQ(pass({"a", "b", "c"}), std::vector<std::string>{"a"});
}

TEST_F(SendScheduleTest, APersonsChangeGoesAheadOfTheAnimationWithoutWaitingForItsPace) {
  EXPECT_EQ(pass({"a", "b", "c"}), std::vector<std::string>{"a"});
  at += 100ms;
  EXPECT_EQ(pass({"a", "b", "c"}, {"c"}), std::vector<std::string>{"c"});
  // The budget is spent for this second: the animation goes on once it allows.
  at += 100ms;
  EXPECT_TRUE(pass({"a", "b", "c"}).empty());
  EXPECT_EQ(waitForChance(), 800ms);
  EXPECT_EQ(pass({"a", "b", "c"}), std::vector<std::string>{"b"});
}

TEST_F(SendScheduleTest, ARefusedRequestKeepsItsLightDueUntilTheBridgesPauseIsOver) {
  std::map<std::string, ResourceUpdate> updates{{"a", colour(0.2)}};
  auto planned = schedule.Plan(updates, {"a"}, {}, {});
  ASSERT_EQ(planned.size(), 1u);
  schedule.Answered(planned[0], UpdateAnswer{429, 3s, {}});
  EXPECT_TRUE(schedule.IsDue("a"));
  EXPECT_TRUE(schedule.Plan(updates, {}, {}, {}).empty());
  EXPECT_EQ(waitForChance(), 3s);

  // The newest update of the light goes, once.
  updates["a"] = colour(0.25);
  planned = schedule.Plan(updates, {}, {}, {});
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].update, colour(0.25));
  schedule.Answered(planned[0], kTaken);
  EXPECT_FALSE(schedule.IsDue("a"));
  // A light that shows what it should is no longer due.
  EXPECT_TRUE(schedule.Plan({}, {}, {}, {}).empty());
  EXPECT_FALSE(schedule.NextChance());

  // Two requests of one pass refused without a Retry-After: one refusal, the first pause.
  at += 2s;
  updates = {{"a", colour(0.3)}, {"b", colour(0.3)}};
  planned = schedule.Plan(updates, {"a", "b"}, {}, {});
  ASSERT_EQ(planned.size(), 2u);
  for (const PlannedRequest& request : planned)
    schedule.Answered(request, UpdateAnswer{503, {}, {}});
  EXPECT_EQ(waitForChance(), hub::RequestBudget::kFirstBackoff);
}

TEST_F(SendScheduleTest, ARoomWhoseLightsAllWantOneStateTakesOneGroupRequest) {
  const std::vector<LightGroup> room = {{"group", {"a", "b", "c"}}};
  const std::unordered_map<std::string, device::State> same = {
      {"a", wanting(0.2)}, {"b", wanting(0.2)}, {"c", wanting(0.2)}};
  std::map<std::string, ResourceUpdate> updates{{"a", colour(0.2)}, {"b", colour(0.2)}};
  ResourceUpdate powering = colour(0.2);
  powering.Power = true;
  updates["c"] = powering;
  const auto planned = schedule.Plan(updates, {"a", "b", "c"}, room, same);
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].target, (ResourceLink{"group", "grouped_light"}));
  EXPECT_EQ(planned[0].lights, (std::vector<std::string>{"a", "b", "c"}));
  // Power goes first and alone, for the group as for a light.
  ResourceUpdate power;
  power.Power = true;
  power.TransitionDuration = 101ms;
  EXPECT_EQ(planned[0].update, power);
  schedule.Answered(planned[0], kTaken);
  for (const char* light : {"a", "b", "c"}) EXPECT_FALSE(schedule.IsDue(light));

  // A power step needs the same power only.
  std::unordered_map<std::string, device::State> powered = same;
  for (auto& [light, state] : powered) state.Power = true;
  powered["c"].Color->XY = color::XY{0.4, 0.3};
  at += 2s;
  std::map<std::string, ResourceUpdate> powering3{
      {"a", powering}, {"b", powering}, {"c", powering}};
  const auto step = schedule.Plan(powering3, {"a", "b", "c"}, room, powered);
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].update, power);
  schedule.Answered(step[0], kTaken);

  // One light wanting something else, or the group's budget spent: a request per light.
  at += 2s;
  std::unordered_map<std::string, device::State> other = same;
  other["c"] = wanting(0.3);
  EXPECT_EQ(pass({"a", "b", "c"}, {"a", "b", "c"}, room, other),
            (std::vector<std::string>{"a", "b"}));
  at += 2s;
  EXPECT_EQ(pass({"a", "b", "c"}, {"a", "b", "c"}, room, same), std::vector<std::string>{"group"});
  at += 100ms;
  EXPECT_EQ(pass({"a", "b", "c"}, {"a", "b", "c"}, room, same),
            (std::vector<std::string>{"a", "b"}));
}

TEST(LightGroups, RoomsNameTheirDevicesZonesTheirLights) {
  auto text = testsupport::ReadFixture("hue/aiohue_v2_resources_2022.json");
  ASSERT_TRUE(text);
  auto list = DecodeResourceList(fmt::format(R"({{"data":{}}})", *text));
  ASSERT_TRUE(list);
  Resources resources;
  for (ResourceData& resource : *list) resources.emplace(resource.ID, std::move(resource));
  std::vector<LightGroup> groups = LightGroupsOf(resources);
  std::ranges::sort(groups, {}, &LightGroup::ID);
  EXPECT_EQ(groups, (std::vector<LightGroup>{
                        {kRoomGroup, {kWhiteLampLight, kPlugLight}},
                        {kZoneGroup, {kColorLampLight, kLightstripLight, kGradientStripLight}},
                    }));
}

}  // namespace
}  // namespace quorbel::hue
