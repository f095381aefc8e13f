// Test helper for types with a JSON form: writes a value, compares it with the expected JSON,
// reads it back from the same JSON with every key upper-cased (names match ignoring case), and
// checks that the value read writes the same JSON again.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::jsontest {

inline nlohmann::json UpperCaseKeys(const nlohmann::json& object) {
  nlohmann::json shouted = nlohmann::json::object();
  for (const auto& [key, value] : object.items()) {
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    shouted[upper] = value;
  }
  return shouted;
}

template <typename T>
void ExpectJsonRoundTrip(const T& value, const char* expected) {
  auto written = ToJson(value);
  EXPECT_EQ(written, nlohmann::json::parse(expected));
  T read;
  auto status = FromJson(UpperCaseKeys(written), read);
  ASSERT_TRUE(status.has_value()) << expected << ": " << status.error().Text();
  EXPECT_EQ(ToJson(read), written);
}

}  // namespace quorbel::jsontest
