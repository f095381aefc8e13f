#include "platform/metrics.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_metrics.h"
#include "support/wait_until.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

TEST(MetricRegistry, WritesFamiliesSortedWithEscapedTextsAndPlainNumbers) {
  MetricRegistry registry;
  MetricFamily& requests = registry.Counters("quorbel4_requests_total",
                                             "Requests by \\ status\nand hub.", {"hub", "code"});
  requests.CounterWith({"hue:10.0.0.2", "200"}).Add(3);
  requests.CounterWith({"say \"hi\"\\\n", "429"}).Add();
  registry.Gauges("quorbel4_depth", "Depth.").GaugeWith({}).Set(0.25);
  registry.Gauges("quorbel4_infinite", "Unbounded.")
      .GaugeWith({})
      .Set(std::numeric_limits<double>::infinity());
  // A family without labels shows 0 before anything is counted; one with labels shows nothing.
  registry.Counters("quorbel4_idle_total", "Nothing yet.");
  registry.Counters("quorbel4_unused_total", "No series.", {"kind"});

  EXPECT_EQ(registry.Text(),
            "# HELP quorbel4_depth Depth.\n"
            "# TYPE quorbel4_depth gauge\n"
            "quorbel4_depth 0.25\n"
            "# HELP quorbel4_idle_total Nothing yet.\n"
            "# TYPE quorbel4_idle_total counter\n"
            "quorbel4_idle_total 0\n"
            "# HELP quorbel4_infinite Unbounded.\n"
            "# TYPE quorbel4_infinite gauge\n"
            "quorbel4_infinite +Inf\n"
            "# HELP quorbel4_requests_total Requests by \\\\ status\\nand hub.\n"
            "# TYPE quorbel4_requests_total counter\n"
            "quorbel4_requests_total{hub=\"hue:10.0.0.2\",code=\"200\"} 3\n"
            "quorbel4_requests_total{hub=\"say \\\"hi\\\"\\\\\\n\",code=\"429\"} 1\n");
}

TEST(MetricRegistry, AFamilyAskedForAgainIsTheSameAndARemovedSeriesComesBackWithItsCount) {
  MetricRegistry registry;
  Counter first = registry.Counters("quorbel4_frames_total", "Frames.", {"hub"}).CounterWith({"a"});
  first.Add(2);
  MetricFamily& again = registry.Counters("quorbel4_frames_total", "Frames.", {"hub"});
  again.CounterWith({"a"}).Add(1);
  EXPECT_EQ(first.Value(), 3);

  again.Remove({"a"});
  EXPECT_EQ(registry.Text().find("quorbel4_frames_total{"), std::string::npos);
  first.Add();  // a handle kept by a connection that is ending still counts, out of sight
  again.CounterWith({"a"});
  EXPECT_NE(registry.Text().find("quorbel4_frames_total{hub=\"a\"} 4\n"), std::string::npos);
}

TEST(MetricRegistry, CountsFromManyThreadsAddUp) {
  MetricRegistry registry;
  Counter counter = registry.Counters("quorbel4_sent_total", "Sent.").CounterWith({});
  Gauge gauge = registry.Gauges("quorbel4_level", "Level.").GaugeWith({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        counter.Add();
        gauge.Add(1);
        gauge.Add(-1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), 400000);
  EXPECT_EQ(gauge.Value(), 0);
}

TEST(MetricRegistry, CollectorsJoinTheFamiliesOfTheirNamesUntilTheirCollectionGoes) {
  MetricRegistry registry;
  registry.Gauges("quorbel4_queue_messages", "Waiting.", {"service"}).GaugeWith({"fixed"}).Set(1);
  auto write = [](double value) {
    return [value](MetricSink& sink) {
      sink.Family("quorbel4_queue_messages", "Waiting.", MetricKind::Gauge, {"service"});
      sink.Sample({"worker"}, value);
    };
  };
  std::optional<MetricCollection> first(registry.Collect(write(2)));
  const MetricCollection second = registry.Collect(write(5));
  // Two buses of one process (or two workers of one kind) add up under one label.
  EXPECT_NE(registry.Text().find("quorbel4_queue_messages{service=\"fixed\"} 1\n"
                                 "quorbel4_queue_messages{service=\"worker\"} 7\n"),
            std::string::npos)
      << registry.Text();
  first.reset();
  EXPECT_NE(registry.Text().find("quorbel4_queue_messages{service=\"worker\"} 5\n"),
            std::string::npos);
}

TEST(MetricRegistry, EndingACollectionWaitsForItsCollectorToReturn) {
  MetricRegistry registry;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> ended{false};
  auto collection = std::make_unique<MetricCollection>(registry.Collect([&](MetricSink& sink) {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    sink.Family("quorbel4_slow", "Slow.", MetricKind::Gauge);
    sink.Sample({}, 1);
    returned = true;
  }));
  std::thread scrape([&] { registry.Text(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inside.load(); }));
  std::thread ending([&] {
    collection.reset();
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  release = true;
  ending.join();
  EXPECT_TRUE(returned);
  scrape.join();
  EXPECT_EQ(registry.Text(), "");
}

TEST(ProcessMetrics, TellTheProcessesCpuMemoryAndFiles) {
  MetricRegistry registry;
  const MetricCollection process = registry.Collect(WriteProcessMetrics);
  const std::string text = registry.Text();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name << "\n" << text;
  }
  const auto start = text.find("\nprocess_start_time_seconds ");
  const double started = std::stod(text.substr(start + 28));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - 24 * 3600);
}

}  // namespace
}  // namespace quorbel::platform
