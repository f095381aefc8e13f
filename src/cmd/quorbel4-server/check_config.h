// `quorbel4-server --check-config`: checks the environment against every setting the server reads,
// that the HTTP listen address can be bound, and that the database answers and holds every table
// and column of the schema, then says on standard output what is wrong and how to put it right.
// Main thread only; it starts nothing that outlives the call.
#pragma once

#include <ostream>

namespace quorbel::server {

// Writes the findings to `out`. The exit status: 0 when the configuration is fine (warnings
// aside), 1 when not.
int CheckConfig(std::ostream& out);

}  // namespace quorbel::server
