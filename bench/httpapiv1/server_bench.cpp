// The HTTP interface's costs against references measured in the same run:
// - offering a patch to a subscription queue (what the bus worker pays per subscriber) against a
//   plain mutex-guarded deque;
// - GET of the embedded index page over one keep-alive loopback connection against nginx
//   serving the same bytes (skipped when nginx is not installed).
// Prints "ratio:" lines after the table.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/ratio_reporter.h"
#include "platform/httpserver/server.h"
#include "platform/httpserver/static_files.h"
#include "services/httpapiv1/frontend_files.h"
#include "services/httpapiv1/subscription.h"

namespace quorbel::httpapiv1 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Marker final : Event {
  std::string EventDescription() const override { return "marker"; }
};

void offerToSubscription(benchmark::State& state) {
  SubscriptionQueue queue;
  queue.SetWake([] {});
  auto patch = std::make_shared<const Marker>();
  SubjectNumbers subjects;
  const Subject subject = subjects.Of("marker");
  auto footprint = std::make_shared<const uistate::PatchFootprint>();
  std::vector<EventPtr> batch;
  for (auto _ : state) {
    queue.Offer(patch, subject, footprint);
    queue.TakeInto(batch);
    batch.clear();
  }
}

void offerToDeque(benchmark::State& state) {
  std::mutex mu;
  std::deque<EventPtr> queue;
  auto patch = std::make_shared<const Marker>();
  std::vector<EventPtr> batch;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      queue.push_back(patch);
    }
    std::lock_guard lock(mu);
    for (auto& item : queue) batch.push_back(std::move(item));
    queue.clear();
    batch.clear();
  }
}

// Keep-alive GETs of "/" on one connection.
void getIndex(benchmark::State& state, const std::uint16_t* port) {
  if (*port == 0) {
    state.SkipWithError("server not running");
    return;
  }
  asio::io_context io;
  tcp::socket socket(io);
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(*port));
  beast::flat_buffer buffer;
  beast::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), *port), error);
  for (auto _ : state) {
    if (error) break;
    http::write(socket, request, error);
    http::response<http::string_body> response;
    if (!error) http::read(socket, buffer, response, error);
    if (!error && response.result_int() != 200) error = http::error::bad_status;
    benchmark::DoNotOptimize(response.body().data());
  }
  if (error) state.SkipWithError(error.message().c_str());
}

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// nginx in a scratch prefix, serving the embedded files; stopped by the destructor.
class Nginx {
 public:
  Nginx() {
    if (!std::filesystem::exists("/usr/sbin/nginx")) return;
    root = std::filesystem::temp_directory_path() /
           ("quorbel-bench-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "html");
    for (const platform::httpserver::EmbeddedFile& file : FrontendFiles()) {
      auto path = root / "html" / std::string(file.path);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << file.content;
    }
    std::uint16_t candidate = freePort();
    std::ofstream(root / "nginx.conf")
        << "worker_processes 2; daemon off; pid " << (root / "nginx.pid").string() << ";\n"
        << "error_log " << (root / "error.log").string() << ";\n"
        << "events {}\nhttp { access_log off; keepalive_requests 1000000000;\n"
        << "  include /etc/nginx/mime.types;\n"
        << "  client_body_temp_path " << root.string() << "; proxy_temp_path " << root.string()
        << "; fastcgi_temp_path " << root.string() << "; uwsgi_temp_path " << root.string()
        << "; scgi_temp_path " << root.string() << ";\n"
        << "  server { listen 127.0.0.1:" << candidate << "; root " << (root / "html").string()
        << "; }\n}\n";
    pid = fork();
    if (pid == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
      asio::io_context io;
      tcp::socket probe(io);
      beast::error_code error;
      probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), candidate), error);
      if (!error)
        port = candidate;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  std::uint16_t port = 0;

 private:
  std::filesystem::path root;
  pid_t pid = -1;
};

}  // namespace
}  // namespace quorbel::httpapiv1

int main(int argc, char** argv) {
  using namespace quorbel::httpapiv1;
  using namespace quorbel::platform::httpserver;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;

  StaticFiles files(FrontendFiles());
  ServerOptions options;
  options.listen = "127.0.0.1:0";
  options.routes.Add("GET", "/*",
                     [&](const Request& request) { return files.Serve(request.path); });
  auto server = Server::New(std::move(options));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::uint16_t quorbelPort = (*server)->Port();
  Nginx nginx;

  benchmark::RegisterBenchmark("Offer/subscription", offerToSubscription);
  benchmark::RegisterBenchmark("Offer/mutexDeque", offerToDeque);
  benchmark::RegisterBenchmark("GetIndex/quorbel", getIndex, &quorbelPort)->UseRealTime();
  benchmark::RegisterBenchmark("GetIndex/nginx", getIndex, &nginx.port)->UseRealTime();
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("subscription offer over a mutex-guarded deque", "Offer/subscription",
                      "Offer/mutexDeque");
  reporter.PrintRatio("embedded index page, server over nginx (one keep-alive connection)",
                      "GetIndex/quorbel/real_time", "GetIndex/nginx/real_time");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("httpapiv1_bench");
}
