#include "support/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quorbel::testsupport {

TimeZone::TimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) before = old;
  setenv("TZ", zone, 1);
  tzset();
}

TimeZone::~TimeZone() {
  if (before) {
    setenv("TZ", before->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, const char* clock) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  std::sscanf(clock, "%d:%d:%d", &local.tm_hour, &local.tm_min, &local.tm_sec);
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace quorbel::testsupport
