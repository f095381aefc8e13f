#include "services/mysqldb/pending_writes.h"

#include <gtest/gtest.h>

namespace quorbel::mysqldb {
namespace {

using Rows = WriteKey::Rows;

// A write known by its label (kept in failureCode).
Write write(std::string label, std::string table, Rows rows, std::string id,
            std::string detail = "") {
  Write made;
  made.key = {std::move(table), rows, std::move(id), std::move(detail)};
  made.failureCode = std::move(label);
  return made;
}

std::vector<std::string> takeAll(PendingWrites& pending) {
  std::vector<std::string> labels;
  while (auto oldest = pending.TakeOldest()) labels.push_back(oldest->failureCode);
  return labels;
}

TEST(PendingWrites, KeepTheNewestOfEachRowInTheOrderTheNewestCame) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"the same row again replaces and moves to the end",
       {write("a1", "script", Rows::One, "evening"), write("b", "script", Rows::One, "night"),
        write("a2", "script", Rows::One, "evening")},
       {"b", "a2"}},
      {"rows differ by their detail and their table",
       {write("alias", "device_alias", Rows::One, "hue:1", "quorbel:tag:x"),
        write("other alias", "device_alias", Rows::One, "hue:1", "quorbel:tag:y"),
        write("auth", "device_auth", Rows::One, "hue:1")},
       {"alias", "other alias", "auth"}},
      {"no two keys read alike, whatever bytes their parts hold",
       {write("split one way", "device_alias", Rows::One, "a:b", "c"),
        write("split another", "device_alias", Rows::One, "a", "b:c")},
       {"split one way", "split another"}},
      {"the rows of a device go with a write over them, in its table only",
       {write("alias", "device_alias", Rows::One, "tradfri:gw", "quorbel:room:Hall"),
        write("sub-device alias", "device_alias", Rows::One, "tradfri:gw:65537", "quorbel:x"),
        write("info", "device_info", Rows::One, "tradfri:gw", "hardware_state"),
        write("all aliases", "device_alias", Rows::OfID, "tradfri:gw")},
       {"sub-device alias", "info", "all aliases"}},
      {"a prefix takes the rows and ranges of the IDs it begins",
       {write("alias", "device_alias", Rows::One, "tradfri:gw", "quorbel:room:Hall"),
        write("sub-device alias", "device_alias", Rows::One, "tradfri:gw:65537", "quorbel:x"),
        write("sub-device aliases", "device_alias", Rows::OfID, "tradfri:gw:65538"),
        write("other gateway", "device_alias", Rows::One, "tradfri:gwx:1", "quorbel:x"),
        write("sub-devices", "device_alias", Rows::OfIDPrefix, "tradfri:gw:")},
       {"alias", "other gateway", "sub-devices"}},
      {"a row written after a range waits behind it",
       {write("all aliases", "device_alias", Rows::OfID, "hue:1"),
        write("alias", "device_alias", Rows::One, "hue:1", "quorbel:tag:x")},
       {"all aliases", "alias"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingWrites pending;
    for (const Write& w : c.writes) pending.Add(w);
    EXPECT_EQ(pending.Size(), c.left.size());
    EXPECT_EQ(takeAll(pending), c.left);
    EXPECT_TRUE(pending.Empty());
  }
}

TEST(PendingWrites, AWriteTakenAndPutBackIsOldestUnlessANewerOneOfItsRowCame) {
  PendingWrites pending;
  pending.Add(write("first", "script", Rows::One, "a"));
  pending.Add(write("second", "script", Rows::One, "b"));
  auto taken = pending.TakeOldest();
  ASSERT_TRUE(taken);
  pending.PutBackOldest(*taken);
  EXPECT_EQ(takeAll(pending), (std::vector<std::string>{"first", "second"}));

  pending.Add(write("first", "script", Rows::One, "a"));
  taken = pending.TakeOldest();
  pending.Add(write("newer first", "script", Rows::One, "a"));
  pending.PutBackOldest(*taken);
  EXPECT_EQ(takeAll(pending), (std::vector<std::string>{"newer first"}));
}

}  // namespace
}  // namespace quorbel::mysqldb
