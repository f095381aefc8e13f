#include "platform/metrics.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>

namespace quorbel::platform {
namespace {

// Where default-made handles count: nobody reads it.
std::atomic<double> unreadCell{0};

[[maybe_unused]] bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// Help texts escape backslashes and line ends; label values double quotes too.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
  }
}

using Samples = std::vector<std::pair<std::vector<std::string>, double>>;

// Adds a sample to those of a family, adding it to one with equal labels.
void addSample(Samples& samples, std::vector<std::string> labels, double value) {
  for (auto& [existing, sum] : samples) {
    if (existing == labels) {
      sum += value;
      return;
    }
  }
  samples.emplace_back(std::move(labels), value);
}

std::string_view typeName(MetricKind kind) {
  return kind == MetricKind::Counter ? "counter" : "gauge";
}

}  // namespace

Counter::Counter() : cell(&unreadCell) {}
Gauge::Gauge() : cell(&unreadCell) {}

struct MetricCollection::Entry {
  std::mutex mu;
  // Guarded by mu; null once the collection ended.
  std::function<void(MetricSink&)> collector;
};

MetricFamily::MetricFamily(std::string name, std::string help, MetricKind kind,
                           std::vector<std::string> labelNames)
    : name(std::move(name)), help(std::move(help)), kind(kind), labelNames(std::move(labelNames)) {
  // A family without labels has its one series from the start, so it shows 0 before anything
  // counted.
  if (this->labelNames.empty())
    series.emplace(std::vector<std::string>{}, std::make_unique<Series>());
}

std::atomic<double>* MetricFamily::cell(std::vector<std::string> labelValues) {
  assert(labelValues.size() == labelNames.size());
  std::lock_guard lock(mu);
  auto found = series.find(labelValues);
  if (found == series.end()) {
    found = series.emplace(std::move(labelValues), std::make_unique<Series>()).first;
  }
  found->second->shown = true;
  return &found->second->value;
}

Counter MetricFamily::CounterWith(std::initializer_list<std::string_view> labelValues) {
  return CounterWith(std::vector<std::string>(labelValues.begin(), labelValues.end()));
}

Gauge MetricFamily::GaugeWith(std::initializer_list<std::string_view> labelValues) {
  return GaugeWith(std::vector<std::string>(labelValues.begin(), labelValues.end()));
}

Counter MetricFamily::CounterWith(const std::vector<std::string>& labelValues) {
  assert(kind == MetricKind::Counter);
  return Counter(cell(labelValues));
}

Gauge MetricFamily::GaugeWith(const std::vector<std::string>& labelValues) {
  assert(kind == MetricKind::Gauge);
  return Gauge(cell(labelValues));
}

void MetricFamily::Remove(const std::vector<std::string>& labelValues) {
  std::lock_guard lock(mu);
  if (auto found = series.find(labelValues); found != series.end()) found->second->shown = false;
}

void MetricSink::Family(std::string_view name, std::string_view help, MetricKind kind,
                        std::vector<std::string> labelNames) {
  assert(validName(name, true));
  written.push_back({std::string(name), std::string(help), kind, std::move(labelNames), {}});
}

void MetricSink::Sample(std::initializer_list<std::string_view> labelValues, double value) {
  Sample(std::vector<std::string>(labelValues.begin(), labelValues.end()), value);
}

void MetricSink::Sample(std::vector<std::string> labelValues, double value) {
  assert(!written.empty() && labelValues.size() == written.back().labelNames.size());
  addSample(written.back().samples, std::move(labelValues), value);
}

MetricCollection& MetricCollection::operator=(MetricCollection&& other) noexcept {
  if (this != &other) {
    end();
    entry = std::move(other.entry);
  }
  return *this;
}

MetricCollection::~MetricCollection() { end(); }

void MetricCollection::end() {
  if (!entry) return;
  // Outside the entry's lock: what the collector captured may take locks of its own as it goes.
  std::function<void(MetricSink&)> ended;
  {
    std::lock_guard lock(entry->mu);
    ended = std::move(entry->collector);
    entry->collector = nullptr;
  }
  entry.reset();
}

MetricFamily& MetricRegistry::family(std::string_view name, std::string_view help, MetricKind kind,
                                     std::vector<std::string> labelNames) {
  assert(validName(name, true));
  for ([[maybe_unused]] const std::string& label : labelNames) assert(validName(label, false));
  std::lock_guard lock(mu);
  if (auto found = families.find(name); found != families.end()) {
    assert(found->second->kind == kind && found->second->labelNames == labelNames);
    return *found->second;
  }
  auto made = std::unique_ptr<MetricFamily>(
      new MetricFamily(std::string(name), std::string(help), kind, std::move(labelNames)));
  return *families.emplace(std::string(name), std::move(made)).first->second;
}

MetricFamily& MetricRegistry::Counters(std::string_view name, std::string_view help,
                                       std::vector<std::string> labelNames) {
  return family(name, help, MetricKind::Counter, std::move(labelNames));
}

MetricFamily& MetricRegistry::Gauges(std::string_view name, std::string_view help,
                                     std::vector<std::string> labelNames) {
  return family(name, help, MetricKind::Gauge, std::move(labelNames));
}

MetricCollection MetricRegistry::Collect(std::function<void(MetricSink&)> collector) {
  auto entry = std::make_shared<MetricCollection::Entry>();
  entry->collector = std::move(collector);
  std::lock_guard lock(mu);
  std::erase_if(collectors, [](const auto& weak) { return weak.expired(); });
  collectors.push_back(entry);
  return MetricCollection(std::move(entry));
}

std::string MetricRegistry::Text() const {
  std::vector<const MetricFamily*> fixed;
  std::vector<std::shared_ptr<MetricCollection::Entry>> running;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, family] : families) fixed.push_back(family.get());
    for (const auto& weak : collectors) {
      if (auto entry = weak.lock()) running.push_back(std::move(entry));
    }
  }
  std::map<std::string, MetricSink::Written, std::less<>> merged;
  auto mergeIn = [&merged](MetricSink::Written family) {
    auto [slot, fresh] = merged.try_emplace(family.name);
    if (fresh) {
      slot->second = std::move(family);
      return;
    }
    for (auto& [labels, value] : family.samples)
      addSample(slot->second.samples, std::move(labels), value);
  };
  for (const MetricFamily* family : fixed) {
    MetricSink::Written copy{family->name, family->help, family->kind, family->labelNames, {}};
    {
      std::lock_guard lock(family->mu);
      for (const auto& [labels, series] : family->series) {
        if (series->shown) copy.samples.emplace_back(labels, series->value.load());
      }
    }
    mergeIn(std::move(copy));
  }
  for (const auto& entry : running) {
    MetricSink sink;
    {
      std::lock_guard lock(entry->mu);
      if (!entry->collector) continue;
      entry->collector(sink);
    }
    for (MetricSink::Written& family : sink.written) mergeIn(std::move(family));
  }

  std::string out;
  for (const auto& [name, family] : merged) {
    if (family.samples.empty()) continue;
    out += "# HELP ";
    out += name;
    out += ' ';
    appendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += typeName(family.kind);
    out += '\n';
    for (const auto& [labels, value] : family.samples) {
      out += name;
      if (!labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i > 0) out += ',';
          out += family.labelNames[i];
          out += "=\"";
          appendEscaped(out, labels[i], true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      appendValue(out, value);
      out += '\n';
    }
  }
  return out;
}

MetricRegistry& ProcessMetrics() {
  // Never destroyed: threads may count until the very end of the process.
  static MetricRegistry* registry = new MetricRegistry;
  return *registry;
}

}  // namespace quorbel::platform
