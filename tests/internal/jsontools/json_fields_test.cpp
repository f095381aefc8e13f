#include "internal/jsontools/json_fields.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorbel::jsontools {
namespace sample {

// A type with its own JSON form, found by argument-dependent lookup from inside containers.
struct Lamp {
  std::string name;
  std::optional<double> level;
  int position = 0;
  bool operator==(const Lamp&) const = default;
};

nlohmann::json ToJson(const Lamp& lamp) {
  return WriteObject("name", lamp.name, "level", lamp.level, "position", OmitEmpty(lamp.position));
}

Status FromJson(const nlohmann::json& value, Lamp& lamp) {
  return ReadObject(value, "name", lamp.name, "level", lamp.level, "position", lamp.position);
}

}  // namespace sample
namespace {

using nlohmann::json;
using sample::Lamp;

TEST(JsonFields, PutFollowsTheNullAndLeaveOutRules) {
  json object = json::object();
  Put(object, "absent", std::optional<int>());
  Put(object, "absentOmitted", std::optional<int>(), WhenEmpty::LeaveOut);
  Put(object, "presentZero", std::optional<int>(0), WhenEmpty::LeaveOut);
  Put(object, "zero", 0, WhenEmpty::LeaveOut);
  Put(object, "false", false, WhenEmpty::LeaveOut);
  Put(object, "emptyText", std::string(), WhenEmpty::LeaveOut);
  Put(object, "emptyList", std::vector<int>(), WhenEmpty::LeaveOut);
  Put(object, "emptyMap", std::map<std::string, int>(), WhenEmpty::LeaveOut);
  Put(object, "emptyListWritten", std::vector<int>());
  Put(object, "text", "x", WhenEmpty::LeaveOut);
  Put(object, "object", Lamp{}, WhenEmpty::LeaveOut);
  EXPECT_EQ(object,
            json::parse(R"({"absent": null, "presentZero": 0, "emptyListWritten": [], "text": "x",
                                    "object": {"name": "", "level": null}})"));
}

TEST(JsonFields, NestedValuesRoundTrip) {
  std::map<std::string, std::vector<std::optional<Lamp>>> rooms{
      {"hall", {Lamp{"a", 0.5, 3}, std::nullopt}},
      {"kitchen", {}},
  };
  json written = Write(rooms);
  EXPECT_EQ(written,
            json::parse(
                R"({"hall": [{"name": "a", "level": 0.5, "position": 3}, null], "kitchen": []})"));
  decltype(rooms) read{{"stale", {}}};
  ASSERT_TRUE(Read(written, read).has_value());
  EXPECT_EQ(read, rooms);
}

TEST(JsonFields, SharedValuesReadAndWriteLikeOptionals) {
  std::vector<std::shared_ptr<const Lamp>> lamps{std::make_shared<const Lamp>(Lamp{"a", 1, 0}),
                                                 nullptr};
  json written = Write(lamps);
  EXPECT_EQ(written, json::parse(R"([{"name": "a", "level": 1}, null])"));
  EXPECT_TRUE(IsEmpty(lamps[1]));

  decltype(lamps) read;
  ASSERT_TRUE(Read(written, read).has_value());
  ASSERT_EQ(read.size(), 2u);
  ASSERT_NE(read[0], nullptr);
  EXPECT_EQ(*read[0], *lamps[0]);
  EXPECT_EQ(read[1], nullptr);
  auto wrong = Read(json::parse(R"([{"name": 5}])"), read);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "[0]: name: expected a string, got number");
}

TEST(JsonFields, GetMatchesNamesIgnoringCaseAndKeepsWhatIsAbsent) {
  Lamp lamp{"old", 0.25, 9};
  ASSERT_TRUE(
      Read(json::parse(R"({"NAME": "new", "Position": 2, "other": true})"), lamp).has_value());
  EXPECT_EQ(lamp, (Lamp{"new", 0.25, 2}));
}

TEST(JsonFields, NullEmptiesOptionalsAndContainersOnly) {
  Lamp lamp{"kept", 0.25, 4};
  ASSERT_TRUE(
      Read(json::parse(R"({"name": null, "level": null, "position": null})"), lamp).has_value());
  EXPECT_EQ(lamp, (Lamp{"kept", std::nullopt, 4}));
  std::vector<int> list{1, 2};
  ASSERT_TRUE(Read(json(nullptr), list).has_value());
  EXPECT_TRUE(list.empty());
}

TEST(JsonFields, WrongTypesAreErrorsNamingThePath) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name": 5})", "name: expected a string, got number"},
      {R"({"level": "high"})", "level: expected a number, got string"},
      {R"({"position": 1.5})", "position: expected an integer, got 1.5"},
      {R"({"position": 3000000000})", "position: integer 3000000000 out of range"},
      {R"({"position": true})", "position: expected an integer, got boolean"},
      {R"([])", "expected an object, got array"},
  };
  for (const auto& c : cases) {
    Lamp lamp;
    auto status = Read(json::parse(c.input), lamp);
    ASSERT_FALSE(status.has_value()) << c.input;
    EXPECT_EQ(status.error().Text(), c.error) << c.input;
  }
  std::map<std::string, std::vector<Lamp>> rooms;
  auto status = Read(json::parse(R"({"hall": [{"name": "a"}, {"level": false}]})"), rooms);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "hall: [1]: level: expected a number, got boolean");
}

TEST(JsonFields, IntegersKeepToTheirRange) {
  struct Case {
    const char* input;
    std::optional<std::int64_t> asInt8;
    std::optional<std::uint64_t> asUnsigned;
  };
  const Case cases[] = {
      {"127", 127, 127},
      {"-128", -128, std::nullopt},
      {"128", std::nullopt, 128},
      {"2700.0", std::nullopt, 2700},
      {"-1", -1, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"1e300", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::int8_t small = 0;
    std::uint64_t large = 0;
    auto smallStatus = Read(json::parse(c.input), small);
    auto largeStatus = Read(json::parse(c.input), large);
    EXPECT_EQ(smallStatus ? std::optional<std::int64_t>(small) : std::nullopt, c.asInt8) << c.input;
    EXPECT_EQ(largeStatus ? std::optional<std::uint64_t>(large) : std::nullopt, c.asUnsigned)
        << c.input;
  }
  std::uint32_t fromSigned = 0;
  ASSERT_TRUE(Read(json(std::int64_t{7}), fromSigned).has_value());
  EXPECT_EQ(fromSigned, 7u);
}

TEST(JsonFields, TimeStampsFollowRfc3339) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    TimePoint time;
    const char* written;
  };
  const TimePoint base = sys_days(2026y / December / 20) + 5h + 50min + 21s;
  const Case cases[] = {
      {"2026-12-20T05:50:21Z", base, "2026-12-20T05:50:21Z"},
      {"2026-12-20T05:50:21.5Z", base + 500ms, "2026-12-20T05:50:21.5Z"},
      {"2026-12-20t06:50:21.000000001+01:00", base + 1ns, "2026-12-20T05:50:21.000000001Z"},
      {"2026-12-19T23:50:21.1234567891-06:00", base + 123456789ns,
       "2026-12-20T05:50:21.123456789Z"},
      {"1969-12-31T23:59:59.25Z", TimePoint(-750ms), "1969-12-31T23:59:59.25Z"},
      {"2262-04-11T23:47:15.5Z", TimePoint(9223372035500ms), "2262-04-11T23:47:15.5Z"},
      {"1677-09-21T00:12:45Z", TimePoint(-9223372035s), "1677-09-21T00:12:45Z"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTime(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
    EXPECT_EQ(FormatTime(c.time), c.written);
  }
  EXPECT_EQ(FormatTime(TimePoint::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatTime(TimePoint::min()), "1677-09-21T00:12:43.145224192Z");
  for (const char* bad :
       {"", "2026-12-20", "2026-12-20T05:50:21", "2026-02-30T05:50:21Z", "2026-12-20T24:00:00Z",
        "2026-12-20T05:50:21.Z", "2026-12-20T05:50:21+0100", "2026-12-20T05:50:21Zjunk",
        "9999-12-31T23:59:59Z", "2262-04-11T23:47:16Z", "1677-09-21T00:12:44Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
  TimePoint read;
  auto status = Get(json::parse(R"({"at": 5})"), "at", read);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "at: expected a time stamp string, got number");
}

TEST(FindMember, PrefersExactNameThenIgnoresCase) {
  auto object = nlohmann::json::parse(R"({"Power": 1, "power": 2, "COLOR": 3})");
  ASSERT_NE(FindMember(object, "power"), nullptr);
  EXPECT_EQ(*FindMember(object, "power"), 2);
  EXPECT_EQ(*FindMember(object, "color"), 3);
  EXPECT_EQ(FindMember(object, "intensity"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "power"), nullptr);
}

TEST(ParseJson, RefusesBadInput) {
  EXPECT_TRUE(ParseJson(R"({"a": [1, "x"]})").has_value());
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson("\"\xff\"").has_value());
  EXPECT_FALSE(ParseJson(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'))
                   .has_value());
  EXPECT_TRUE(ParseJson(R"(["[[[[", "\"]]"])").has_value());
}

}  // namespace
}  // namespace quorbel::jsontools
