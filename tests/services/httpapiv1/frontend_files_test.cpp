#include "services/httpapiv1/frontend_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorbel::httpapiv1 {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FrontendFiles, HoldEveryFileOfTheEmbeddedDirectoryByteForByte) {
  const std::filesystem::path root = QUORBEL_EMBEDDED_DIR;
  std::set<std::string> onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) onDisk.insert(entry.path().lexically_relative(root).string());
  }
  std::set<std::string> embedded;
  for (const auto& file : FrontendFiles()) {
    embedded.emplace(file.path);
    EXPECT_EQ(file.content, fileText(root / std::string(file.path))) << file.path;
  }
  EXPECT_EQ(embedded, onDisk);
}

}  // namespace
}  // namespace quorbel::httpapiv1
