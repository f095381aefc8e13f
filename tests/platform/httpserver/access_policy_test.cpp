#include "platform/httpserver/access_policy.h"

#include <gtest/gtest.h>

namespace quorbel::platform::httpserver {
namespace {

const AccessPolicy kPolicy({"http://Panel.home:8080/", "https://ui.example"}, {"lights.home"},
                           {"homeserver", "homeserver.lan"});
const AccessPolicy kDefault({}, {}, {});

TEST(AccessPolicy, AdmitsOnlyAddressesLocalhostOwnAndListedNames) {
  struct Case {
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"192.168.1.20", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"homeserver:80", true},
      {"HomeServer.lan", true},
      {"lights.home:8080", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"lights.home.evil", false},
      {"[not-an-address]:80", false},
      {"[::1]junk", false},
      {"127.0.0.1:80x", false},
      {"::1", false},
      {"0x7f.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kPolicy.HostAllowed(c.host), c.allowed) << c.host;
}

TEST(AccessPolicy, AllowsTheOwnOriginAndTheListedOnes) {
  struct Case {
    const AccessPolicy& policy;
    std::string_view origin, host;
    bool allowed;
  } cases[] = {
      {kDefault, "http://192.168.1.20:8080", "192.168.1.20:8080", true},
      {kDefault, "https://LOCALHOST:8080", "localhost:8080", true},
      {kDefault, "http://192.168.1.20:8080", "192.168.1.20:9090", false},
      {kDefault, "http://evil.example", "192.168.1.20:8080", false},
      {kDefault, "null", "192.168.1.20:8080", false},
      {kDefault, "ws://192.168.1.20:8080", "192.168.1.20:8080", false},
      {kDefault, "http://", "", false},
      {kPolicy, "http://panel.home:8080", "127.0.0.1:8080", true},
      {kPolicy, "https://ui.example", "127.0.0.1:8080", true},
      {kPolicy, "http://ui.example", "127.0.0.1:8080", false},
      {kPolicy, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {kPolicy, "http://panel.home:8081", "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.OriginAllowed(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
  }
}

TEST(AccessPolicy, GrantsCrossOriginAccessOnlyToAllowedOrigins) {
  auto preflight = kPolicy.CrossOriginHeaders("https://ui.example", "127.0.0.1:8080",
                                              AccessPolicy::Request::Preflight, "content-type");
  EXPECT_EQ(preflight, (std::vector<std::pair<std::string, std::string>>{
                           {"Access-Control-Allow-Origin", "https://ui.example"},
                           {"Vary", "Origin"},
                           {"Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE"},
                           {"Access-Control-Allow-Headers", "content-type"},
                       }));
  EXPECT_EQ(kPolicy
                .CrossOriginHeaders("https://ui.example", "127.0.0.1:8080",
                                    AccessPolicy::Request::Simple, "")
                .size(),
            2u);
  EXPECT_TRUE(kPolicy
                  .CrossOriginHeaders("http://evil.example", "127.0.0.1:8080",
                                      AccessPolicy::Request::Preflight, "content-type")
                  .empty());
  EXPECT_TRUE(
      kPolicy.CrossOriginHeaders("", "127.0.0.1:8080", AccessPolicy::Request::Simple, "").empty());
}

}  // namespace
}  // namespace quorbel::platform::httpserver
