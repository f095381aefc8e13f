#include "services/nanoleaf/service.h"

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "support/bus_recorder.h"

namespace quorbel::nanoleaf {
namespace {

using testsupport::BusRecorder;

class ServiceTest : public testing::Test {
 protected:
  ~ServiceTest() override { service->Stop(); }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<Service> service = [this] {
    auto created = NewService();
    bus.Join(created);
    return created;
  }();
  std::shared_ptr<BusRecorder> recorder = BusRecorder::Join(bus);
};

TEST_F(ServiceTest, AddressesThatMustNotReachARequestFailTheCommand) {
  struct Case {
    CommandPtr command;
    const char* error;
  };
  const Case cases[] = {
      {std::make_shared<commands::PairDevice>("nanoleaf:10.0.0.1/x", ""),
       "Pairing failed: invalid hub address \"10.0.0.1/x\": not a host name or IP address"},
      {std::make_shared<commands::ConnectDevice>("nanoleaf:10.0.0.1:80", "token"),
       "Run failed: invalid hub address \"10.0.0.1:80\": no port may be given"},
      {std::make_shared<commands::ConnectDevice>("nanoleaf:shapes.local", "token"),
       "Run failed: invalid hub address \"shapes.local\": not an IP address"},
      {std::make_shared<commands::SearchDevices>("nanoleaf:a b", ""),
       "Search failed: invalid hub address \"a b\": not a host name or IP address"},
  };
  for (const Case& c : cases) {
    const std::size_t from = recorder->Count();
    bus.RunCommand(c.command);
    const auto failed = recorder->Await<events::DeviceFailed>({}, from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, c.error);
  }
}

TEST_F(ServiceTest, IgnoresCommandsForOtherDriversUnknownControllersAndForgetting) {
  bus.RunCommand(std::make_shared<commands::PairDevice>("hue:10.0.0.1/x", ""));
  bus.RunCommand(std::make_shared<commands::ConnectDevice>("nanoleafs:10.0.0.1", "k"));
  bus.RunCommand(std::make_shared<commands::SearchDevices>("nanoleaf:10.0.0.1", ""));
  bus.RunCommand(std::make_shared<commands::SetState>("nanoleaf:10.0.0.1:00a5", device::State()));
  bus.RunCommand(std::make_shared<commands::ForgetDevice>("nanoleaf:10.0.0.1"));
  recorder->ExpectNone<Event>();
}

}  // namespace
}  // namespace quorbel::nanoleaf
