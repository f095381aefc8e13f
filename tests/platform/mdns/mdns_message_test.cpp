#include "platform/mdns/mdns_message.h"

#include <gtest/gtest.h>

namespace quorbel::platform::mdns {
namespace {

ServiceInstance bridge() {
  ServiceInstance instance;
  instance.service = "_hue._tcp";
  instance.instance = "Hue Bridge - 1A2B3C";
  instance.host = "ecb5fa1a2b3c.local";
  instance.port = 443;
  instance.text = {{"bridgeid", "ecb5fafffe1a2b3c"}, {"modelid", "BSB002"}};
  instance.addresses = {"192.168.1.20"};
  return instance;
}

TEST(MdnsMessage, AQueryAsksForEachServiceAndAResponderReadsItsQuestions) {
  auto query = BrowseQuery({"_hue._tcp", "_nanoleafapi._tcp"}, 4711);
  ASSERT_TRUE(query) << query.error().Text();
  std::uint16_t id = 0;
  auto questions = QuestionsOf(*query, id);
  ASSERT_TRUE(questions) << questions.error().Text();
  EXPECT_EQ(id, 4711);
  EXPECT_EQ(*questions, (std::vector<std::string>{"_hue._tcp.local.", "_nanoleafapi._tcp.local."}));
  // A query is no answer.
  auto read = ReadAnswer(*query, {"_hue._tcp"});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(MdnsMessage, AnAnnouncementReadsBackWhateverItsInstancesHold) {
  ServiceInstance gateway;
  gateway.service = "_coap._udp";
  gateway.instance = "gw-b072bf257a41";
  gateway.host = "TRADFRI-Gateway-b072bf257a41.local";
  gateway.port = 5684;
  gateway.addresses = {"10.0.0.4", "fe80::1"};
  ServiceInstance dotted = bridge();
  dotted.instance = "Kitchen. Bridge";  // a dot inside an instance label
  auto message = Announcement(std::vector{bridge(), gateway, dotted}, 0);
  ASSERT_TRUE(message) << message.error().Text();
  auto read = ReadAnswer(*message, {"_hue._tcp", "_coap._udp"});
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], bridge());
  gateway.host = "tradfri-gateway-b072bf257a41.local";  // names compare without case
  EXPECT_EQ((*read)[1], gateway);
  EXPECT_EQ((*read)[2].instance, "Kitchen. Bridge");
  // Instances of a service nobody asked for are not read.
  auto onlyHue = ReadAnswer(*message, {"_hue._tcp"});
  ASSERT_TRUE(onlyHue);
  EXPECT_EQ(onlyHue->size(), 2u);
}

TEST(MdnsMessage, WhatIsKeptOfAnAnswerIsBounded) {
  std::vector<ServiceInstance> many;
  for (int i = 0; i < 40; ++i) {
    ServiceInstance instance = bridge();
    instance.instance = "Bridge " + std::to_string(i);
    instance.text.clear();
    instance.addresses = {};
    many.push_back(instance);
  }
  ServiceInstance chatty = bridge();
  for (int i = 0; i < 100; ++i) chatty.text["key" + std::to_string(i)] = "value";
  many.push_back(chatty);
  auto message = Announcement(many, 0);
  ASSERT_TRUE(message) << message.error().Text();
  auto read = ReadAnswer(*message, {"_hue._tcp"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 41u);
  EXPECT_EQ(read->back().text.size(), kMaxTextEntries);

  // Nothing but garbage, or a message longer than mDNS allows, is an error.
  const std::vector<std::uint8_t> garbage(40, 0xff);
  EXPECT_FALSE(ReadAnswer(garbage, {"_hue._tcp"}));
  const std::vector<std::uint8_t> huge(kMaxMessage + 1, 0);
  EXPECT_FALSE(ReadAnswer(huge, {"_hue._tcp"}));
}

}  // namespace
}  // namespace quorbel::platform::mdns
