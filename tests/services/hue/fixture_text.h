#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorbel::testsupport {

inline std::string ReadFixture(std::string_view path) {
  std::ifstream in(std::string(QUORBEL_TEST_FIXTURES) + "/" + std::string(path));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorbel::testsupport
