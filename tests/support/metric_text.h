// Reading one series out of the metrics text (the Prometheus exposition format), for tests that
// watch a count move. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::testsupport {

// The value of the series written exactly as `series` ("name" or "name{a=\"b\"}"); none when the
// text holds no such line.
std::optional<double> SeriesValue(std::string_view text, std::string_view series);

// The process's registry, read now: SeriesValue of it, 0 when absent.
double ProcessSeries(std::string_view series);

}  // namespace quorbel::testsupport
