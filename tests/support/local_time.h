// The process's local time zone in tests: a guard that sets TZ for its life, and moments given as
// a local wall clock shows them. Main test thread only: the zone is the whole process's.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorbel::testsupport {

class TimeZone {
 public:
  explicit TimeZone(const char* zone);
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  ~TimeZone();

 private:
  std::optional<std::string> before;
};

// The moment at which a local clock shows "HH:MM" or "HH:MM:SS" on the date.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, const char* clock);

}  // namespace quorbel::testsupport
