#include "support/bus_recorder.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "bus/event_bus.h"

namespace quorbel::testsupport {
namespace {

// A failure text stays readable when a busy test recorded thousands of messages.
constexpr std::size_t kListedAtMost = 60;

}  // namespace

std::string RecordedMessage::Description() const {
  return event ? "[EVENT] " + event->EventDescription()
               : "[COMMAND] " + command->CommandDescription();
}

std::shared_ptr<BusRecorder> BusRecorder::Join(EventBus& bus) {
  auto recorder = std::make_shared<BusRecorder>();
  bus.Join(recorder);
  return recorder;
}

void BusRecorder::HandleEvent(EventBus*, const EventPtr& event) {
  // A bundle stands for its parts, each where it would have come had it been sent alone.
  if (const auto* bundle = dynamic_cast<const Bundle*>(event.get())) {
    {
      std::lock_guard lock(mu);
      for (const EventPtr& part : bundle->Parts()) messages.push_back({part, nullptr});
    }
    recorded.notify_all();
    return;
  }
  record({event, nullptr});
}
void BusRecorder::HandleCommand(EventBus*, const CommandPtr& command) {
  record({nullptr, command});
}

void BusRecorder::record(RecordedMessage message) {
  {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
  }
  recorded.notify_all();
}

std::size_t BusRecorder::Count() const {
  std::lock_guard lock(mu);
  return messages.size();
}

std::vector<RecordedMessage> BusRecorder::Messages(std::size_t from, std::size_t to) const {
  std::lock_guard lock(mu);
  to = std::min(to, messages.size());
  if (from >= to) return {};
  return {messages.begin() + static_cast<std::ptrdiff_t>(from),
          messages.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::optional<std::size_t> BusRecorder::awaitMatch(const Matcher& matches, std::size_t from,
                                                   Duration limit, std::size_t occurrence) const {
  std::unique_lock lock(mu);
  // Each message is looked at once, however often the recorder wakes.
  std::size_t next = from;
  std::size_t found = 0;
  std::optional<std::size_t> position;
  recorded.wait_for(lock, limit, [&] {
    for (; next < messages.size() && found < occurrence; ++next) {
      if (matches(messages[next]) && ++found == occurrence) position = next;
    }
    return position.has_value();
  });
  return position;
}

void BusRecorder::fail(const std::source_location& where, const std::string& what,
                       std::size_t from) const {
  const std::vector<RecordedMessage> seen = Messages(from);
  std::string text =
      fmt::format("{}; recorded from position {} on ({} messages):", what, from, seen.size());
  const std::size_t skipped = seen.size() > kListedAtMost ? seen.size() - kListedAtMost : 0;
  if (skipped > 0) text += fmt::format("\n  ... {} earlier messages left out", skipped);
  for (std::size_t i = skipped; i < seen.size(); ++i) {
    text += fmt::format("\n  {}: {}", from + i, seen[i].Description());
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << text;
}

std::string BusRecorder::typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? readable.get() : type.name();
}

std::string BusRecorder::seconds(Duration limit) {
  return fmt::format("{:g} s", std::chrono::duration<double>(limit).count());
}

}  // namespace quorbel::testsupport
