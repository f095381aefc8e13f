#include "services/httpapiv1/cache_control.h"

#include <gtest/gtest.h>

namespace quorbel::httpapiv1 {
namespace {

TEST(CacheControl, OnlyAssetsNamedAfterTheirHashAreKeptForGood) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {"/assets/index-Dw6CFVPr.js", kCacheImmutable},
      {"/assets/index-BmFak3Z7.css", kCacheImmutable},
      {"/ui/assets/logo-a_b-C9d0.svg", kCacheImmutable},
      {"/", kCacheRevalidate},
      {"/index.html", kCacheRevalidate},
      {"/assets/", kCacheRevalidate},
      {"/assets/app.js", kCacheRevalidate},
      {"/assets/index-Dw6CFVP.js", kCacheRevalidate},   // seven characters
      {"/assets/index_Dw6CFVPr.js", kCacheRevalidate},  // no "-" before the hash
      {"/assets/index-Dw6CF%Pr.js", kCacheRevalidate},
      {"/assets/index-Dw6CFVPr", kCacheRevalidate},  // no extension
      {"/assets/sub/index-Dw6CFVPr.js", kCacheRevalidate},
      {"/other/index-Dw6CFVPr.js", kCacheRevalidate},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheControlFor(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace quorbel::httpapiv1
