#include "platform/coap/coap_guard.h"

#include <csetjmp>
#include <mutex>

#include <coap3/coap.h>

namespace quorbel::platform::coap::detail {

namespace {

// The guarded call running on this thread, if any, and the status it ends with.
thread_local sigjmp_buf* activeGuard = nullptr;
thread_local int guardedStatus = 0;

void discardLog(coap_log_t, const char*) {}

[[noreturn]] void returnToGuard(int status) {
  guardedStatus = status;
  siglongjmp(*activeGuard, 1);
}

}  // namespace

void Startup() {
  static std::once_flag started;
  std::call_once(started, [] {
    coap_startup();
    coap_set_log_handler(discardLog);
    coap_set_log_level(LOG_EMERG);
    coap_dtls_set_log_level(LOG_EMERG);
  });
}

std::optional<int> RunGuarded(void (*call)(void*), void* arg) {
  sigjmp_buf guard;
  sigjmp_buf* const outer = activeGuard;
  if (sigsetjmp(guard, 0) != 0) {
    activeGuard = outer;
    return guardedStatus;
  }
  activeGuard = &guard;
  call(arg);
  activeGuard = outer;
  return std::nullopt;
}

}  // namespace quorbel::platform::coap::detail

// The link redirects every call to these two (see CMakeLists.txt); the real ones remain for
// everybody outside a guarded call.
extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real___assert_fail(const char* assertion, const char* file, unsigned line,
                                       const char* function);

[[noreturn]] void __wrap_exit(int status) {
  if (quorbel::platform::coap::detail::activeGuard != nullptr) {
    quorbel::platform::coap::detail::returnToGuard(status);
  }
  __real_exit(status);
}

[[noreturn]] void __wrap___assert_fail(const char* assertion, const char* file, unsigned line,
                                       const char* function) {
  if (quorbel::platform::coap::detail::activeGuard != nullptr) {
    quorbel::platform::coap::detail::returnToGuard(
        quorbel::platform::coap::detail::kAssertionStatus);
  }
  __real___assert_fail(assertion, file, line, function);
}
}
