// Counters and gauges in the Prometheus data model, and their text form (the exposition format
// 0.0.4 that GET /metrics serves). Any library counts what it does here without wiring: it asks
// the process's registry (`ProcessMetrics`) for a family once, takes the handle of a series
// (`With`) once, and counts through the handle, which costs one relaxed atomic addition.
// What an owner knows as state (queue depths, a backlog, memory) it writes instead in a
// collector, which the registry runs at each scrape.
//
// Thread safety: everything may be called from any thread. Handles stay valid for the life of
// their registry, also after `Remove` (the series then counts out of sight until it is taken
// again). A collector runs on the scraping thread with no lock of the registry held; it must not
// call `Text` itself. Destroying a `MetricCollection` waits for a run of its collector that is
// under way, so the collector may use what its owner destroys afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::platform {

enum class MetricKind { Counter, Gauge };

// A count that only goes up. Default-constructed, it counts into a cell of its own that nobody
// reads.
class Counter {
 public:
  Counter();
  void Add(double amount = 1) const noexcept { cell->fetch_add(amount, std::memory_order_relaxed); }
  double Value() const noexcept { return cell->load(std::memory_order_relaxed); }

 private:
  friend class MetricFamily;
  explicit Counter(std::atomic<double>* cell) : cell(cell) {}
  std::atomic<double>* cell;
};

// A value that goes up and down.
class Gauge {
 public:
  Gauge();
  void Set(double value) const noexcept { cell->store(value, std::memory_order_relaxed); }
  void Add(double amount) const noexcept { cell->fetch_add(amount, std::memory_order_relaxed); }
  double Value() const noexcept { return cell->load(std::memory_order_relaxed); }

 private:
  friend class MetricFamily;
  explicit Gauge(std::atomic<double>* cell) : cell(cell) {}
  std::atomic<double>* cell;
};

// One metric name with its series, one per set of label values. Made by a registry only.
class MetricFamily {
 public:
  // The series of these label values, given in the order of the family's label names; made at
  // the first call. A mutex and a map look-up: keep the handle where counting is frequent.
  Counter CounterWith(std::initializer_list<std::string_view> labelValues);
  Gauge GaugeWith(std::initializer_list<std::string_view> labelValues);
  Counter CounterWith(const std::vector<std::string>& labelValues);
  Gauge GaugeWith(const std::vector<std::string>& labelValues);
  // The series leaves the text (a hub that was forgotten); its handles stay valid.
  void Remove(const std::vector<std::string>& labelValues);

  MetricKind Kind() const { return kind; }

 private:
  friend class MetricRegistry;
  struct Series {
    std::atomic<double> value{0};
    bool shown = true;  // guarded by the family's mu
  };

  MetricFamily(std::string name, std::string help, MetricKind kind,
               std::vector<std::string> labelNames);
  std::atomic<double>* cell(std::vector<std::string> labelValues);

  // Constant after construction.
  const std::string name;
  const std::string help;
  const MetricKind kind;
  const std::vector<std::string> labelNames;

  mutable std::mutex mu;
  // Guarded by mu; a series is never freed, so its address stays valid.
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series;
};

// What a collector writes at a scrape: families, each followed by its samples.
class MetricSink {
 public:
  // Starts a family; samples of one name written by several collectors are shown together, and
  // samples with equal labels add up.
  void Family(std::string_view name, std::string_view help, MetricKind kind,
              std::vector<std::string> labelNames = {});
  // A sample of the family begun last, label values in the order of its label names.
  void Sample(std::initializer_list<std::string_view> labelValues, double value);
  void Sample(std::vector<std::string> labelValues, double value);

  struct Written {
    std::string name;
    std::string help;
    MetricKind kind;
    std::vector<std::string> labelNames;
    std::vector<std::pair<std::vector<std::string>, double>> samples;
  };
  std::vector<Written> written;
};

class MetricRegistry;

// A collector's registration: the collector runs at every scrape until this goes.
class MetricCollection {
 public:
  MetricCollection() = default;
  MetricCollection(MetricCollection&&) noexcept = default;
  MetricCollection& operator=(MetricCollection&& other) noexcept;
  MetricCollection(const MetricCollection&) = delete;
  MetricCollection& operator=(const MetricCollection&) = delete;
  ~MetricCollection();

  struct Entry;

 private:
  friend class MetricRegistry;
  explicit MetricCollection(std::shared_ptr<Entry> entry) : entry(std::move(entry)) {}
  void end();
  std::shared_ptr<Entry> entry;
};

class MetricRegistry {
 public:
  MetricRegistry() = default;
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // The family of the name, made at the first call; later calls give the same family (their
  // kind and label names must agree with the first: a mismatch is a fault of the caller, and
  // asserts). Names and labels follow the Prometheus conventions: "quorbel4_…_total" for
  // counters, base units (seconds, bytes).
  MetricFamily& Counters(std::string_view name, std::string_view help,
                         std::vector<std::string> labelNames = {});
  MetricFamily& Gauges(std::string_view name, std::string_view help,
                       std::vector<std::string> labelNames = {});

  [[nodiscard]] MetricCollection Collect(std::function<void(MetricSink&)> collector);

  // Every family, sorted by name, in the text exposition format: "# HELP", "# TYPE", then one
  // line per series ("name{label=\"value\"} 12").
  std::string Text() const;

 private:
  MetricFamily& family(std::string_view name, std::string_view help, MetricKind kind,
                       std::vector<std::string> labelNames);

  mutable std::mutex mu;
  // Guarded by mu; families are never freed.
  std::map<std::string, std::unique_ptr<MetricFamily>, std::less<>> families;
  std::vector<std::weak_ptr<MetricCollection::Entry>> collectors;
};

// The registry of the process, which GET /metrics serves; it lives until the process ends.
MetricRegistry& ProcessMetrics();

}  // namespace quorbel::platform
