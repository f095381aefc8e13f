#include "effects/serializable.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/state.h"
#include "effects/effects.h"
#include "internal/jsontools/expect_read.h"

namespace quorbel::effects {
namespace {

using nlohmann::json;

EffectPtr read(const json& envelope) { return jsontest::ExpectRead<EffectPtr>(envelope, FromJson); }

TEST(Serializable, WritesTheEnvelopeOfEachKindWithEveryKey) {
  auto manual = std::make_shared<Manual>();
  manual->Power = true;
  auto solid = std::make_shared<Solid>();
  solid->States.emplace().emplace_back().Intensity = 0.5;
  solid->AnimationMS = 1000;
  solid->Interleave = 2;
  auto vrange = std::make_shared<VRange>();
  vrange->Variable = "temperature.avg";
  vrange->Min = 20;
  vrange->Max = 25;

  struct Case {
    EffectPtr effect;
    json expected;
  } cases[] = {
      {manual,
       {{"manual",
         {{"power", true}, {"color", nullptr}, {"intensity", nullptr}, {"temperature", nullptr}}}}},
      {solid,
       {{"solid",
         {{"states", json::array({{{"power", nullptr},
                                   {"temperature", nullptr},
                                   {"intensity", 0.5},
                                   {"color", nullptr}}})},
          {"animationMs", 1000},
          {"interleave", 2}}}}},
      {std::make_shared<Gradient>(),
       {{"gradient",
         {{"states", nullptr}, {"animationMs", 0}, {"reverse", false}, {"interpolate", false}}}}},
      {std::make_shared<Pattern>(), {{"pattern", {{"states", nullptr}, {"animationMs", 0}}}}},
      {std::make_shared<Random>(),
       {{"random", {{"states", nullptr}, {"interpolate", false}, {"animationMs", 0}}}}},
      {vrange,
       {{"vrange",
         {{"states", nullptr},
          {"variable", "temperature.avg"},
          {"min", 20.0},
          {"max", 25.0},
          {"interpolate", false}}}}},
      {std::make_shared<Adaptive>(),
       {{"adaptive",
         {{"minKelvin", 2200},
          {"maxKelvin", 5500},
          {"minIntensity", 0.4},
          {"maxIntensity", 1.0},
          {"sleep", false}}}}},
  };
  for (const auto& c : cases) {
    auto written = WriteJson(c.effect);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_EQ(*written, c.expected);
    EXPECT_EQ(ToJson(c.effect), c.expected);
    // Reading the envelope back gives an effect that writes the same.
    EXPECT_EQ(ToJson(read(c.expected)), c.expected);
    EXPECT_EQ(read(c.expected)->EffectDescription(), c.effect->EffectDescription());
  }
}

// A list of states read as null (or left out) is written as null, one read as [] as [].
TEST(Serializable, KeepsAbsentAndEmptyStatesApart) {
  for (const char* kind : {"solid", "gradient", "pattern", "random", "vrange"}) {
    for (const json& states : {json(nullptr), json::array()}) {
      const json envelope = {{kind, {{"states", states}}}};
      EXPECT_EQ(ToJson(read(envelope))[kind]["states"], states) << envelope.dump();
    }
    EXPECT_EQ(ToJson(read({{kind, json::object()}}))[kind]["states"], nullptr) << kind;
  }
}

TEST(Serializable, OtherEffectsCannotBeWritten) {
  struct Foreign final : Effect {
    std::string EffectDescription() const override { return "Foreign()"; }
    Duration Frequency() const override { return {}; }
    device::State State(int, int, int) const override { return {}; }
  };
  auto written = WriteJson(std::make_shared<Foreign>());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "Foreign()is not understood by serializer");
  EXPECT_EQ(ToJson(std::make_shared<Foreign>()), json(nullptr));

  auto none = WriteJson(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "<nil>is not understood by serializer");
}

TEST(Serializable, ReadsTheFirstPresentKindInFixedOrder) {
  struct Case {
    json envelope;
    std::string description;
  } cases[] = {
      {{{"gradient", json::object()}, {"solid", {{"animationMs", 5}}}},
       "Solid(states:[], anim:5ms, interleave:0)"},
      {{{"manual", nullptr}, {"random", json::object()}}, "Random(states:[], anim:0ms, int:false)"},
      {{{"vrange", {{"variable", "motion.min"}}}, {"unknown", 1}},
       "VRange(states:[], name:motion.min, range:0.0..0.0)"},
      {{{"SOLID", {{"AnimationMS", 7}, {"states", nullptr}}}},
       "Solid(states:[], anim:7ms, interleave:0)"},
      {{{"pattern", {{"states", json::array({{{"power", true}}, {{"color", "k:2700"}}})}}}},
       "Pattern(states:[(on), (k:2700)], anim:0ms)"},
      {{{"manual", {{"intensity", 0.25}, {"color", "hs:120,1"}}}},
       "Manual(25.0%, hs:120.00,1.000)"},
      // Missing limits keep the defaults.
      {{{"adaptive", {{"maxKelvin", 4000}, {"sleep", true}}}},
       "Adaptive(2200..4000K, 40..100%, sleep:true)"},
  };
  for (const auto& c : cases) {
    auto effect = read(c.envelope);
    ASSERT_NE(effect, nullptr) << c.envelope.dump();
    EXPECT_EQ(effect->EffectDescription(), c.description) << c.envelope.dump();
  }
}

TEST(Serializable, RejectsWhatIsNoEffect) {
  struct Case {
    json envelope;
    std::string error;
  } cases[] = {
      {json::object(), "unsupported effect"},
      {nullptr, "unsupported effect"},
      {{{"solid", nullptr}, {"other", json::object()}}, "unsupported effect"},
      {"solid", ""},
      {{{"solid", 5}}, ""},
      {{{"solid", {{"states", "red"}}}}, ""},
      {{{"gradient", {{"animationMs", "slow"}}}}, ""},
      {{{"manual", {{"color", "hs:120"}}}}, ""},
      // A broken later kind fails the whole envelope even though the first one reads.
      {{{"solid", json::object()}, {"vrange", {{"min", "low"}}}}, ""},
  };
  for (const auto& c : cases) {
    EffectPtr effect;
    auto status = FromJson(c.envelope, effect);
    ASSERT_FALSE(status) << c.envelope.dump();
    EXPECT_EQ(effect, nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(status.error().Text(), c.error);
      EXPECT_TRUE(status.error().Is(ErrUnsupportedEffect));
    }
  }
}

}  // namespace
}  // namespace quorbel::effects
