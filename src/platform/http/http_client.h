// An HTTP/1.1 client over libcurl for talking to hubs: whole requests (`Send`) and long-running
// bodies read line by line as they arrive (`Open`, for event streams).
//
// Every call is bound to a Context: when it is cancelled or its deadline passes, the transfer in
// flight is aborted at once (its connection closed) and the call returns the context's own error,
// "context canceled" or "context deadline exceeded". Other failures are values too: a transport
// error reads "GET http://host:port: <what failed>" (never the path or query, which may carry an
// API key); a pinned key that the peer does not present is `ErrPinnedKeyMismatch`, found before
// anything is sent or read; an answer beyond the client's size limit is `ErrAnswerTooLarge`, and
// the transfer is aborted as soon as it goes over, so that a peer sending without end costs no
// more memory than the limit. Any status code is an answer, not an error.
//
// libcurl (libcurl.so.4, with the OpenSSL backend) is loaded at the first transfer of the process;
// a transfer without it fails with the loader's reason.
//
// Connections are kept alive and reused between calls, within the idle limits of the options;
// the protocol is always HTTP/1.1, even where a server offers HTTP/2.
//
// Thread safety: any number of threads may call one `Client` at once. A `BodyStream` is used by
// one thread at a time (its context may be ended from any thread). Lifetime: every `BodyStream`
// must be destroyed before its `Client`. The first client of the process sets SIGPIPE to be
// ignored when it has its default action, so that a peer closing a TLS connection cannot end the
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace quorbel::platform::http {

inline constexpr ErrorIdentity ErrPinnedKeyMismatch{
    "peer public key does not match the pinned key"};
// The end of a streamed body, returned by `BodyStream::ReadLine` once every line is read.
inline constexpr ErrorIdentity ErrEndOfBody{"end of body"};
// A whole answer, or one line of a streamed one, beyond `ClientOptions::maxAnswerBytes`; the
// error's text names the limit.
inline constexpr ErrorIdentity ErrAnswerTooLarge{"answer over the size limit"};

// Hubs' largest answers are a few hundred kilobytes.
inline constexpr std::size_t kDefaultMaxAnswerBytes = 8 * 1024 * 1024;

enum class ProxySource { Environment, None };
enum class CertificateCheck { Verify, Off };
enum class Decompression { Transparent, Off };

// The defaults are those of a general-purpose client: no limit on a whole request, 30 s to
// connect, proxies from the environment, verified certificates.
struct ClientOptions {
  // Whole request, from connecting to the last byte of the body (a streamed body included).
  // Zero: no limit.
  std::chrono::milliseconds totalTimeout{0};
  // Zero: no limit of our own (the system's limit on connecting still holds).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Idle time before the first TCP keep-alive probe and between probes. Zero: no probes.
  std::chrono::seconds keepAliveProbe = std::chrono::seconds(30);
  // Environment: the standard variables (http_proxy, HTTPS_PROXY, no_proxy…) choose a proxy.
  ProxySource proxy = ProxySource::Environment;
  // Off: the peer's certificate chain and name are not verified (a pinned key still is).
  CertificateCheck certificates = CertificateCheck::Verify;
  // Idle connections kept for reuse; zero (in total or per host): every connection is closed
  // after its request.
  std::size_t maxIdleConnections = 100;
  std::size_t maxIdleConnectionsPerHost = 2;
  // An idle connection older than this is closed instead of reused; none: kept however long.
  std::optional<std::chrono::seconds> idleTimeout = std::chrono::seconds(90);
  // Transparent: the client asks for compressed bodies and hands them out decompressed.
  Decompression decompression = Decompression::Transparent;
  // The most bytes of a body that `Send` reads (after decompression), and of one line that
  // `BodyStream::ReadLine` reads; beyond them the transfer fails with `ErrAnswerTooLarge`.
  std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};

struct Header {
  std::string name;
  std::string value;  // may be empty: the header is then sent with an empty value
};

struct Request {
  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url;  // "http://…" or "https://…"
  std::vector<Header> headers;
  std::string body;  // sent as given; POST, PUT and PATCH always send one, possibly empty
  // "sha256//<base64 of the SHA-256 of the DER public key>": over HTTPS the peer must present
  // this key, whatever `certificates` says. Empty: any key.
  std::string pinnedPublicKey;
  // The hub the request goes to (its ID), whose answers the process's metrics count by status
  // (hub_figures.h); empty: not counted.
  std::string hub;
};

// What a response says before its body.
struct ResponseHead {
  int status = 0;
  std::string statusLine;  // the status code and reason phrase: "404 Not Found"
  std::vector<Header> headers;
  // The peer's public key in the pinned form ("sha256//…"); empty over plain HTTP.
  std::string peerPublicKey;
  // The common name in the subject of the peer's certificate; empty over plain HTTP.
  std::string peerCommonName;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;
};

class BodyStream;

struct StreamedResponse : ResponseHead {
  std::unique_ptr<BodyStream> body;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The whole exchange: the response with its complete body.
  [[nodiscard]] Result<Response> Send(const Context& context, const Request& request);

  // Returns once the response head is in; the body is then read through the stream, which stays
  // bound to `context` and holds its connection until it is destroyed.
  [[nodiscard]] Result<StreamedResponse> Open(const Context& context, const Request& request);

  struct Pool;

 private:
  Result<Response> send(const Context& context, const Request& request);
  Result<StreamedResponse> open(const Context& context, const Request& request);

  std::unique_ptr<Pool> pool;
};

class BodyStream {
 public:
  struct Transfer;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  // Aborts a body that is still arriving.
  ~BodyStream();

  // The next line, without its line feed (and a carriage return before it), waiting for it as
  // long as it takes; a line longer than the client's `maxAnswerBytes` ends the body with
  // `ErrAnswerTooLarge`. Once the body has ended: `ErrEndOfBody` (text after the last line feed
  // is not a line), or the error that ended it. The context's error when it ends first.
  [[nodiscard]] Result<std::string> ReadLine();

  // Reads the rest of the body and throws it away: success when the body ends normally.
  [[nodiscard]] Status Discard();

 private:
  friend class Client;
  explicit BodyStream(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer;
};

}  // namespace quorbel::platform::http
