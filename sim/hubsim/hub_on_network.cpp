#include "sim/hubsim/hub_on_network.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/hub_address.h"

namespace quorbel::sim {
namespace {

using nlohmann::json;

// Where tests, the demo and this program keep a lock file per loopback address: whoever holds an
// address's file has the address (tests/support/loopback.h).
constexpr const char* kLockDirectory = "/tmp/quorbel4-loopback";

// The held lock of `address`; -1 when someone else holds it.
int lockAddress(const std::string& address) {
  if (mkdir(kLockDirectory, 01777) == 0) chmod(kLockDirectory, 01777);
  const std::string path = fmt::format("{}/{}", kLockDirectory, address);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

std::unique_ptr<HubOnNetwork> HubOnNetwork::Start(std::unique_ptr<RunningHub> hub) {
  std::unique_ptr<HubOnNetwork> placed(new HubOnNetwork(std::move(hub)));
  auto responder = platform::mdns::Responder::Start({"127.0.0.1", {placed->hub->Announcement()}});
  if (responder) {
    placed->responder = std::move(*responder);
    placed->announcing = true;
  } else {
    placed->silentBecause = responder.error().Text();
  }
  return placed;
}

HubOnNetwork::~HubOnNetwork() {
  if (heldLock >= 0) close(heldLock);
}

json HubOnNetwork::View() const {
  const std::lock_guard one(moving);
  json view = hub->View();
  const std::lock_guard lock(mu);
  view["announcing"] = announcing;
  view["movedFrom"] = movedFrom;
  if (!responder) view["notes"].push_back("not announcing itself: " + silentBecause);
  return view;
}

Status HubOnNetwork::Act(const json& action) {
  if (const auto on = action.find("announce"); on != action.end()) {
    if (!on->is_boolean()) return Fail("\"announce\" must be true or false");
    if (!responder) return Fail("no mDNS responder runs here: " + silentBecause);
    const std::lock_guard one(moving);
    {
      const std::lock_guard lock(mu);
      announcing = on->get<bool>();
    }
    announce();
    return {};
  }
  if (const auto to = action.find("move"); to != action.end()) {
    if (to->is_string()) return MoveTo(to->get<std::string>());
    if (*to != true) return Fail("\"move\" must be true or an address");
    const std::lock_guard one(moving);
    return moveAnywhere();
  }
  return hub->Act(action);
}

Status HubOnNetwork::MoveTo(const std::string& address) {
  auto parsed = platform::ParseHubAddress(address, platform::PortRule::Refused);
  if (!parsed || !parsed->IsIPLiteral()) {
    return Fail(fmt::format("a hub moves to an IP address, not \"{}\"", address));
  }
  const std::lock_guard one(moving);
  // An address that its caller holds is the caller's to give; one that nobody holds is held
  // while the hub is there.
  return moveHolding(parsed->host, lockAddress(parsed->host));
}

Status HubOnNetwork::moveAnywhere() {
  const std::string from = hub->Announcement().addresses.front();
  std::string why = "every loopback address from 127.0.0.2 to 127.0.3.254 is held";
  for (int block = 0; block < 4; ++block) {
    for (int last = block == 0 ? 2 : 1; last <= 254; ++last) {
      const std::string address = fmt::format("127.0.{}.{}", block, last);
      const int lock = address == from ? -1 : lockAddress(address);
      if (lock < 0) continue;
      auto moved = moveHolding(address, lock);
      if (moved) return {};
      why = moved.error().Text();
    }
  }
  return Fail(why);
}

Status HubOnNetwork::moveHolding(const std::string& address, int lock) {
  const std::string from = hub->Announcement().addresses.front();
  if (auto moved = hub->MoveTo(address); !moved) {
    if (lock >= 0) close(lock);
    return moved;
  }
  {
    const std::lock_guard guard(mu);
    movedFrom.push_back(from);
    if (heldLock >= 0) close(heldLock);
    heldLock = lock;
  }
  announce();
  return {};
}

void HubOnNetwork::announce() {
  if (!responder) return;
  bool on = false;
  {
    const std::lock_guard lock(mu);
    on = announcing;
  }
  responder->Announce(on ? std::vector{hub->Announcement()}
                         : std::vector<platform::mdns::ServiceInstance>{});
}

}  // namespace quorbel::sim
