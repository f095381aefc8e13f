// A simulated Nanoleaf controller on a loopback address of its own, for tests: the address is
// held (so no parallel test takes its fixed ports) for as long as the controller runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/nanoleaf/simulated_controller.h"
#include "support/loopback.h"

namespace quorbel::nanoleaf {

struct ControllerOnLoopback {
  // Null, with the test failed, when no address is free or the controller does not start.
  static std::unique_ptr<ControllerOnLoopback> Start(
      sim::nanoleaf::ControllerOptions options = {}) {
    auto address = testsupport::LoopbackAddress::Reserve(
        {{sim::nanoleaf::kApiPort, testsupport::Transport::TCP},
         {sim::nanoleaf::kDeviceInfoPort, testsupport::Transport::TCP},
         {sim::nanoleaf::kStreamPort, testsupport::Transport::UDP}});
    if (!address) {
      ADD_FAILURE() << address.error().Text();
      return nullptr;
    }
    options.address = address->Text();
    auto controller = sim::nanoleaf::SimulatedController::Start(std::move(options));
    if (!controller) {
      ADD_FAILURE() << controller.error().Text();
      return nullptr;
    }
    return std::unique_ptr<ControllerOnLoopback>(
        new ControllerOnLoopback{std::move(*address), std::move(*controller)});
  }

  // "nanoleaf:<address>"
  std::string ID() const { return "nanoleaf:" + address.Text(); }
  // "nanoleaf:<address>:<panel in four hex digits>"
  std::string PanelID(std::uint16_t panel) const {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", panel);
    return ID() + ":" + hex;
  }

  testsupport::LoopbackAddress address;
  std::unique_ptr<sim::nanoleaf::SimulatedController> controller;
};

}  // namespace quorbel::nanoleaf
