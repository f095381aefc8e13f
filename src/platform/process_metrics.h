// The process's own figures under the names every Prometheus client library gives them
// (process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds), read from the kernel at each
// scrape. Linux only. Any thread.
#pragma once

#include "platform/metrics.h"

namespace quorbel::platform {

// A collector (MetricRegistry::Collect); a figure the kernel does not give is left out.
void WriteProcessMetrics(MetricSink& sink);

}  // namespace quorbel::platform
