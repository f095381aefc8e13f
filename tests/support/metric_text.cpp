#include "support/metric_text.h"

#include <cstdlib>

#include "platform/metrics.h"

namespace quorbel::testsupport {

std::optional<double> SeriesValue(std::string_view text, std::string_view series) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    }
    at = end + 1;
  }
  return std::nullopt;
}

double ProcessSeries(std::string_view series) {
  return SeriesValue(platform::ProcessMetrics().Text(), series).value_or(0);
}

}  // namespace quorbel::testsupport
