// The simulator page of quorbel4-hubsim: a small web page that shows every simulated lamp as its
// hub holds it, live, with buttons that act on the hubs as a person at home would (press a dimmer
// button, wave at a motion sensor, touch a panel, change a lamp by hand, press a link button).
//
//   GET "/"                   the page (it polls the JSON view)
//   GET "/hubs.json"          {"hubs": [view of each hub (running_hub.h), with its "index"]}
//   POST "/hubs/:index/act"   a JSON action for that hub; 200 {"done": true}, or 400
//                             {"message": why}, 404 for no such hub
//
// Like the server's own interface it answers only requests whose Host is an IP literal or
// "localhost", and reads only JSON bodies, so a page of another site cannot drive it.
//
// Thread safety: requests run on the page server's threads, several at once; the hubs take care of
// their own locking. Lifetime: serves from `Start` until destroyed; the hubs must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sim/hubsim/running_hub.h"

namespace quorbel::platform::httpserver {
class Server;
}

namespace quorbel::sim {

class SimulatorPage {
 public:
  // `listen` is "host:port" (port 0: any free one).
  [[nodiscard]] static Result<std::unique_ptr<SimulatorPage>> Start(const std::string& listen,
                                                                    std::vector<RunningHub*> hubs);
  ~SimulatorPage();
  SimulatorPage(const SimulatorPage&) = delete;
  SimulatorPage& operator=(const SimulatorPage&) = delete;

  std::uint16_t Port() const;

 private:
  explicit SimulatorPage(std::vector<RunningHub*> hubs);

  const std::vector<RunningHub*> hubs;
  std::unique_ptr<platform::httpserver::Server> server;
};

// The page's HTML, built in from simulator_page.html.
std::string_view SimulatorPageHtml();

}  // namespace quorbel::sim
