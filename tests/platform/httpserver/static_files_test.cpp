#include "platform/httpserver/static_files.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbel::platform::httpserver {
namespace {

std::string header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

class StaticFilesTest : public ::testing::Test {
 protected:
  static constexpr EmbeddedFile embedded[] = {
      {"index.html", "root page"},        {"assets/app.js", "js"},
      {"assets/style.CSS", "css"},        {"docs/index.html", "docs page"},
      {"empty dir/only/file.bin", "bin"}, {"100%.txt", "percent"},
  };
  StaticFiles files{embedded};
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  struct Case {
    std::string_view path;
    int status;
    std::string body;
    std::string_view contentType;
  } cases[] = {
      {"/", 200, "root page", "text/html; charset=utf-8"},
      {"/index.html", 200, "root page", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/assets/style.CSS", 200, "css", "text/css; charset=utf-8"},
      {"/docs/", 200, "docs page", "text/html; charset=utf-8"},
      {"/%64ocs/index%2Ehtml", 200, "docs page", "text/html; charset=utf-8"},
      {"//assets//./app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/100%25.txt", 200, "percent", "text/plain; charset=utf-8"},
      {"/empty%20dir/only/file.bin", 200, "bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Response response = files.Serve(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.contentType, c.contentType) << c.path;
  }
}

TEST_F(StaticFilesTest, RedirectsDirectoriesToTheirSlashedPath) {
  struct Case {
    std::string_view path, location;
  } cases[] = {
      {"/docs", "/docs/"},
      {"/assets", "/assets/"},
      {"/empty%20dir", "/empty%20dir/"},
      {"//docs", "/docs/"},  // never a protocol-relative "//docs/"
      {"", "/"},             // a target such as "*" or "?x" has no path
  };
  for (const Case& c : cases) {
    Response response = files.Serve(c.path);
    EXPECT_EQ(response.status, 301) << c.path;
    EXPECT_EQ(header(response, "Location"), c.location) << c.path;
  }
}

TEST_F(StaticFilesTest, RefusesMissingFilesAndClimbingPaths) {
  struct Case {
    std::string_view path;
    int status;
  } cases[] = {
      {"/missing.js", 404},
      {"/assets/", 404},  // a directory without index.html
      {"/empty%20dir/only/", 404},
      {"/index.html/", 404},
      {"/../index.html", 400},
      {"/assets/../index.html", 400},
      {"/%2e%2e/index.html", 400},
      {"/assets%2F..%2F..%2Fetc%2Fpasswd", 400},
      {"/..", 400},
      {"/bad%zzescape", 400},
      {"/index.html%00.js", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(files.Serve(c.path).status, c.status) << c.path;
}

TEST(StaticFiles, ServesThePrecompressedCopyTheClientAccepts) {
  static constexpr EmbeddedFile embedded[] = {
      {"index.html", "page"}, {"index.html.gz", "gz page"}, {"app.js", "js"},
      {"app.js.br", "br js"}, {"app.js.gz", "gz js"},       {"plain.css", "css"},
  };
  const StaticFiles files{embedded};
  struct Case {
    std::string_view path, acceptEncoding, body, encoding, vary;
  } cases[] = {
      {"/app.js", "gzip, deflate, br", "br js", "br", "Accept-Encoding"},
      {"/app.js", "gzip", "gz js", "gzip", "Accept-Encoding"},
      {"/app.js", "BR;q=0.8, gzip;q=1", "br js", "br", "Accept-Encoding"},
      {"/app.js", "br;q=0, gzip", "gz js", "gzip", "Accept-Encoding"},
      {"/app.js", "*", "br js", "br", "Accept-Encoding"},
      {"/app.js", "*;q=0, gzip", "gz js", "gzip", "Accept-Encoding"},
      {"/app.js", "identity", "js", "", "Accept-Encoding"},
      {"/app.js", "br;q=0.0, gzip;q=0", "js", "", "Accept-Encoding"},
      {"/app.js", "", "js", "", "Accept-Encoding"},
      {"/", "br, gzip", "gz page", "gzip", "Accept-Encoding"},
      {"/plain.css", "br, gzip", "css", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.acceptEncoding));
    Response response = files.Serve(c.path, c.acceptEncoding);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Content-Encoding"), c.encoding);
    EXPECT_EQ(header(response, "Vary"), c.vary);
    EXPECT_EQ(response.contentType, ContentTypeFor(c.path == "/" ? "index.html" : c.path));
  }
}

TEST(ContentTypeFor, KnowsTheUsualExtensions) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"a.svg", "image/svg+xml"},
      {"a.woff2", "font/woff2"},
      {"a.json", "application/json"},
      {"x.y/file", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"a.PNG", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quorbel::platform::httpserver
