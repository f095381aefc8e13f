/*
 * Reads a whole file below the QUORBEL_TEST_FIXTURES directory into a string, or returns a failure
 * when it cannot be opened.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorbel::testsupport {

inline Result<std::string> ReadFixture(std::string_view path) {
  std::ifstream in(std::string(QUORBEL_TEST_FIXTURES) + "/" + std::string(path));
  if (!in) return Fail("no fixture");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorbel::testsupport
