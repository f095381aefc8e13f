// The HTTP client wrapper's costs against bare libcurl measured in the same run:
// - 2000 keep-alive GETs of a 1 KiB body from the project's own HTTP server on loopback, through
//   the wrapper against a bare easy-handle loop (curl_easy_perform on one handle);
// - how long a cancelled context takes to end a request that the server never answers, against
//   a bare transfer that checks a cancel flag in curl's progress callback (which curl calls about
//   once a second while a transfer waits).
// Prints "ratio:" lines after the table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ratio_reporter.h"
#include "platform/http/http_client.h"
#include "platform/httpserver/server.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::ProxySource;
using platform::http::Request;

constexpr int kGets = 2000;

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One GET through the wrapper; false when the answer is not the expected one.
class WrapperGet {
 public:
  explicit WrapperGet(const std::string& url) : client(direct()), request("GET", url) {}
  bool operator()() {
    auto response = client.Send(platform::Context::Background(), request);
    return response && response->status == 200 && response->body.size() == 1024;
  }

 private:
  static ClientOptions direct() {
    ClientOptions options;
    options.proxy = ProxySource::None;
    return options;
  }

  Client client;
  const Request request;
};

// One GET on a bare easy handle that stays set up between requests, as a hand-written loop has
// it, with the curl settings that the wrapper's default options stand for (so that both send the
// same requests: transparent decompression alone costs curl a few thousand instructions a request).
class BareCurlGet {
 public:
  explicit BareCurlGet(const std::string& url) : easy(curl_easy_init()) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  BareCurlGet(const BareCurlGet&) = delete;
  BareCurlGet& operator=(const BareCurlGet&) = delete;
  ~BareCurlGet() { curl_easy_cleanup(easy); }

  bool operator()() {
    body.clear();
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           body.size() == 1024;
  }

 private:
  CURL* easy;
  std::string body;
};

// The two loops take turns in blocks, so that a machine whose load changes during the run
// weighs on both alike; each makes kGets requests in all, after one that opens its connection.
void getThroughWrapperAndBareCurl(benchmark::State& state, const std::string* url) {
  constexpr int kBlock = 100;
  WrapperGet wrapper(*url);
  BareCurlGet bare(*url);
  for (auto _ : state) {
    if (!wrapper() || !bare()) {
      state.SkipWithError("the first requests failed");
      return;
    }
    Clock::duration wrapperTime{};
    Clock::duration bareTime{};
    const auto timeBlock = [&](auto& get, Clock::duration& total) {
      const auto start = Clock::now();
      for (int i = 0; i < kBlock; ++i)
        if (!get()) return false;
      total += Clock::now() - start;
      return true;
    };
    for (int block = 0; block < kGets / kBlock; ++block) {
      const bool wrapperFirst = block % 2 == 0;
      if (!(wrapperFirst ? timeBlock(wrapper, wrapperTime) && timeBlock(bare, bareTime)
                         : timeBlock(bare, bareTime) && timeBlock(wrapper, wrapperTime))) {
        state.SkipWithError("a request failed");
        return;
      }
    }
    const auto perGet = [](Clock::duration total) {
      return std::chrono::duration<double, std::nano>(total).count() / kGets;
    };
    state.counters["wrapper_ns_per_get"] = perGet(wrapperTime);
    state.counters["bare_ns_per_get"] = perGet(bareTime);
  }
}

// Accepts connections, reads what comes and never answers, until the client closes.
class SilentServer {
 public:
  SilentServer() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, 64);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stall";
    acceptor = std::thread([this] {
      while (true) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        std::lock_guard lock(mu);
        connections.push_back(connection);
        readers.emplace_back([this, connection] {
          char buffer[4096];
          while (recv(connection, buffer, sizeof(buffer), 0) > 0) ++requests;
        });
      }
    });
  }

  ~SilentServer() {
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
    for (const int connection : connections) shutdown(connection, SHUT_RDWR);
    for (std::thread& reader : readers) reader.join();
    for (const int connection : connections) close(connection);
  }

  std::string url;
  std::atomic<int> requests{0};

 private:
  int listener = -1;
  std::thread acceptor;
  std::mutex mu;
  // Guarded by mu until the acceptor has ended.
  std::vector<int> connections;
  std::vector<std::thread> readers;
};

// Runs `transfer` (which returns once cancelled) while another thread cancels it as soon as the
// request reached the server; the iteration's time is from the cancel to the return.
template <typename Transfer, typename Cancel>
void timeCancel(benchmark::State& state, SilentServer& server, Transfer transfer, Cancel cancel) {
  for (auto _ : state) {
    const int before = server.requests;
    std::atomic<Clock::time_point> cancelledAt{};
    auto handles = transfer.prepare();
    std::thread canceller([&] {
      while (server.requests == before) std::this_thread::yield();
      cancelledAt = Clock::now();
      cancel(handles);
    });
    transfer.run(handles);
    const auto returnedAt = Clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(returnedAt - cancelledAt.load()).count());
  }
}

void cancelThroughWrapper(benchmark::State& state, SilentServer* server) {
  ClientOptions options;
  options.proxy = ProxySource::None;
  Client client(options);
  struct Transfer {
    Client& client;
    const std::string& url;
    platform::ContextWithCancel prepare() {
      return platform::WithCancel(platform::Context::Background());
    }
    void run(platform::ContextWithCancel& context) {
      benchmark::DoNotOptimize(client.Send(context.context, Request("GET", url)));
    }
  };
  timeCancel(state, *server, Transfer{client, server->url},
             [](platform::ContextWithCancel& context) { context.cancel(); });
}

int abortWhenFlagged(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void cancelThroughProgressCallback(benchmark::State& state, SilentServer* server) {
  struct Transfer {
    const std::string& url;
    std::shared_ptr<std::atomic<bool>> prepare() {
      return std::make_shared<std::atomic<bool>>(false);
    }
    void run(const std::shared_ptr<std::atomic<bool>>& flag) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abortWhenFlagged);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, flag.get());
      benchmark::DoNotOptimize(curl_easy_perform(easy));
      curl_easy_cleanup(easy);
    }
  };
  timeCancel(state, *server, Transfer{server->url},
             [](const std::shared_ptr<std::atomic<bool>>& flag) { *flag = true; });
}

}  // namespace
}  // namespace quorbel

int main(int argc, char** argv) {
  using namespace quorbel;
  if (!bench::InitializeBenchmarks(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  platform::httpserver::ServerOptions options;
  options.listen = "127.0.0.1:0";
  const std::string kibibyte(1024, 'k');
  options.routes.Add("GET", "/kib", [&](const platform::httpserver::Request&) {
    return platform::httpserver::TextResponse(200, kibibyte);
  });
  auto server = platform::httpserver::Server::New(std::move(options));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/kib";
  SilentServer silent;

  benchmark::RegisterBenchmark("Get/wrapperAndBareCurl", getThroughWrapperAndBareCurl, &url)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Cancel/wrapper", cancelThroughWrapper, &silent)
      ->Iterations(50)
      ->UseManualTime();
  benchmark::RegisterBenchmark("Cancel/progressCallback", cancelThroughProgressCallback, &silent)
      ->Iterations(5)
      ->UseManualTime();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string gets = "Get/wrapperAndBareCurl/iterations:1/real_time";
  const auto wrapperTime = reporter.Counter(gets, "wrapper_ns_per_get");
  const auto bareTime = reporter.Counter(gets, "bare_ns_per_get");
  bench::PrintRatioLine("2000 keep-alive GETs of 1 KiB, wrapper over a bare easy-handle loop",
                        wrapperTime.value_or(0), bareTime.value_or(0), "goal: at least 0.83x");
  reporter.PrintRatio("cancel to return of a stalled request, wrapper over a progress callback",
                      "Cancel/wrapper/iterations:50/manual_time",
                      "Cancel/progressCallback/iterations:5/manual_time");
  benchmark::Shutdown();
  return bench::ExitStatus("http_client_bench");
}
