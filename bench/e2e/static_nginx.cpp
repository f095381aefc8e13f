#include "e2e/static_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace quorbel::bench {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// As many workers as the server has HTTP threads, so both sides get the same cores. The workers
// may run as another user, hence the readable scratch folder.
std::string configuration(const std::filesystem::path& root, std::uint16_t port,
                          const std::string& contentType) {
  const std::string scratch = (root / "scratch").string();
  std::ostringstream text;
  text << "worker_processes 2;\ndaemon off;\n"
       << "pid " << (root / "nginx.pid").string() << ";\n"
       << "error_log " << (root / "error.log").string() << ";\n"
       << "events { worker_connections 256; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
       << "  types {}\n  default_type " << contentType << ";\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text << "  " << kind << "_temp_path " << scratch << ";\n";
  }
  text << "  server { listen 127.0.0.1:" << port << "; root " << (root / "html").string()
       << "; }\n}\n";
  return text.str();
}

}  // namespace

Result<std::unique_ptr<StaticNginx>> StaticNginx::Start(const std::string& path,
                                                        const std::string& body,
                                                        const std::string& contentType) {
  if (!std::filesystem::exists(kNginx)) return Fail(std::string(kNginx) + " is not installed");
  std::unique_ptr<StaticNginx> nginx(new StaticNginx());
  nginx->root =
      std::filesystem::temp_directory_path() / ("quorbel-e2e-nginx-" + std::to_string(getpid()));
  const std::filesystem::path file =
      nginx->root / "html" / path.substr(path.find_first_not_of('/'));
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_directories(nginx->root / "scratch");
  std::filesystem::permissions(
      nginx->root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
  std::ofstream(file, std::ios::binary) << body;
  nginx->port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  const auto conf = nginx->root / "nginx.conf";
  std::ofstream(conf) << configuration(nginx->root, nginx->port, contentType);

  const std::string prefix = nginx->root.string() + "/";
  const std::string errorLog = (nginx->root / "error.log").string();
  std::vector<std::string> arguments{kNginx, "-p", prefix, "-c", conf.string(), "-e", errorLog};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (posix_spawn(&nginx->pid, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
    nginx->pid = -1;
    return Fail("cannot run nginx");
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (accepts(nginx->port)) return nginx;
    if (waitpid(nginx->pid, nullptr, WNOHANG) == nginx->pid) {
      nginx->pid = -1;
      return Fail("nginx ended: " + readFile(errorLog));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("nginx does not answer on port " + std::to_string(nginx->port));
}

StaticNginx::~StaticNginx() {
  if (pid > 0) {
    // nginx's fast shutdown, which ends its workers too.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

}  // namespace quorbel::bench
