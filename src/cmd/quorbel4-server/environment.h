// The server's configuration: required environment variables, read one at a time when start-up
// reaches them, so the first missing one is the one reported. Missing or malformed values end the
// process through LogFatal. Main thread, start-up only.
#pragma once

#include <cstdint>
#include <string>

namespace quorbel::server {

// The value; absent or empty is fatal with "Expected env: NAME".
std::string env(const char* name);

// A signed decimal integer (optional sign, digits only, 64-bit range); anything else is fatal with
// "Expected numeric env: NAME".
std::int64_t envInt(const char* name);

// An optional setting that counts something: `fallback` when absent or empty; otherwise a decimal
// integer of at least 1, anything else being fatal with "Expected numeric env: NAME".
std::int64_t envCount(const char* name, std::int64_t fallback);

}  // namespace quorbel::server
