#include "platform/http/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace quorbel::platform::http::testing {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The value after "Name:" when `line` is a header of that name.
std::optional<std::string> valueOf(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !equalIgnoringCase(line.substr(0, colon), name))
    return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return std::string(value);
}

bool fill(int socket, std::string& buffer) {
  char chunk[4096];
  const ssize_t got = recv(socket, chunk, sizeof(chunk), 0);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// The next request of the connection; nothing once it is closed.
std::optional<ReceivedRequest> readRequest(int socket, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(socket, buffer)) return std::nullopt;
  ReceivedRequest request;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < end;) {
    const auto next = buffer.find("\r\n", at);
    lines.push_back(buffer.substr(at, next - at));
    at = next + 2;
  }
  const std::string& requestLine = lines.front();
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  request.headerLines.assign(lines.begin() + 1, lines.end());
  const std::string lengthText = request.Header("Content-Length");
  const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
  buffer.erase(0, end + 4);
  while (buffer.size() < length)
    if (!fill(socket, buffer)) return std::nullopt;
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const std::string& line : headerLines)
    if (auto value = valueOf(line, name)) return *value;
  return {};
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(
      headerLines, [&](const std::string& line) { return valueOf(line, name).has_value(); });
}

bool Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void Connection::Close() { shutdown(socket, SHUT_RDWR); }

bool Connection::WaitForClientClose() {
  while (!server.Stopping()) {
    pollfd polled{socket, POLLIN, 0};
    if (poll(&polled, 1, 10) <= 0) continue;
    // Bytes from the client are not what we wait for; the end of its stream is.
    char byte = 0;
    if (recv(socket, &byte, 1, 0) <= 0) return !server.Stopping();
  }
  return false;
}

ScriptedServer::ScriptedServer(Handler handler) : handler(std::move(handler)) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(address.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping = true;
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mu);
    for (int socket : sockets) shutdown(socket, SHUT_RDWR);
    joining = std::move(threads);
  }
  for (std::thread& thread : joining) thread.join();
}

std::string ScriptedServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::vector<ReceivedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu);
  return requests;
}

std::string ScriptedServer::Answer(std::string_view statusLine, std::string_view body,
                                   std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n{}", statusLine, body.size(),
                     extraHeaders, body);
}

void ScriptedServer::acceptLoop() {
  while (!stopping) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    ++accepted;
    std::lock_guard lock(mu);
    if (stopping) {
      close(socket);
      return;
    }
    sockets.push_back(socket);
    threads.emplace_back([this, socket] { serve(socket); });
  }
}

void ScriptedServer::serve(int socket) {
  Connection connection(socket, *this);
  std::string buffer;
  while (!stopping) {
    std::optional<ReceivedRequest> request = readRequest(socket, buffer);
    if (!request) break;
    {
      std::lock_guard lock(mu);
      requests.push_back(*request);
    }
    handler(*request, connection);
  }
  ++closed;
  std::lock_guard lock(mu);
  close(socket);
  std::erase(sockets, socket);
}

}  // namespace quorbel::platform::http::testing
