#include "services/mqttbridge/coalescer.h"

#include <gtest/gtest.h>

namespace quorbel::mqttbridge {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(Coalescer, AChangeGoesAtOnceThenNoMoreThanOncePerIntervalWithTheNewest) {
  Coalescer due(500ms);
  const Coalescer::Clock::time_point start{};
  due.Changed("lamp");
  EXPECT_EQ(due.Due(start), Strings{"lamp"});
  due.Sent("lamp", "red", start);
  EXPECT_TRUE(due.Due(start).empty());

  // Changes within the interval wait for its end and go as one.
  due.Changed("lamp");
  due.Changed("lamp");
  EXPECT_TRUE(due.Due(start + 499ms).empty());
  EXPECT_EQ(due.Due(start + 500ms), Strings{"lamp"});
  // A change back to what went out last sends nothing.
  EXPECT_TRUE(due.SameAsSent("lamp", "red"));
  due.Unchanged("lamp");
  EXPECT_TRUE(due.Due(start + 600ms).empty());

  // One the broker could not take stays due; a new session sends everything again.
  due.Changed("plug");
  EXPECT_EQ(due.Due(start + 600ms), Strings{"plug"});
  EXPECT_EQ(due.Due(start + 700ms), Strings{"plug"});
  due.ResendAll();
  EXPECT_EQ(due.Due(start + 700ms), (Strings{"lamp", "plug"}));
  EXPECT_FALSE(due.SameAsSent("lamp", "red"));
  due.Forget("plug");
  EXPECT_EQ(due.Due(start + 700ms), Strings{"lamp"});
}

}  // namespace
}  // namespace quorbel::mqttbridge
