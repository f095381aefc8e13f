// Test helper for types with a JSON form: reads a value that must read, failing the test with the
// JSON and the error otherwise.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::jsontest {

// `read` is the type's FromJson: `ExpectRead<Line>(value, FromJson)` picks the overload for T.
template <typename T>
T ExpectRead(const nlohmann::json& value, Status (*read)(const nlohmann::json&, T&)) {
  T out{};
  auto status = read(value, out);
  EXPECT_TRUE(status) << value.dump() << ": " << status.error().Text();
  return out;
}

}  // namespace quorbel::jsontest
