// Keeps libcoap from ending the process and from writing to our output. Internal to the CoAP
// library: no header of libcoap's is needed here, but only this library's sources use it.
//
// libcoap ends the process where it cannot go on (its hash tables call exit(-1) when memory
// runs out; its assertions abort). The library links libcoap statically and takes over those
// two calls at link time: inside `RunGuarded` they return to the guarded call's caller with the
// exit status instead, on the thread that made the call; elsewhere they behave as before.
#pragma once

#include <optional>
#include <type_traits>

namespace quorbel::platform::coap::detail {

// Starts libcoap once per process and discards its log output, its DTLS layer's included.
// Safe from any thread; later calls do nothing.
void Startup();

// The status a failed assertion is reported with: what a shell shows for SIGABRT.
inline constexpr int kAssertionStatus = 134;

// Runs `call(arg)`; nullopt when it returned, the exit status when libcoap tried to end the
// process inside it. `call` and what it calls of ours must own nothing that needs destroying:
// the return skips their frames.
std::optional<int> RunGuarded(void (*call)(void*), void* arg);

template <typename Function>
std::optional<int> Guarded(Function&& function) {
  return RunGuarded([](void* f) { (*static_cast<std::remove_reference_t<Function>*>(f))(); },
                    &function);
}

}  // namespace quorbel::platform::coap::detail
