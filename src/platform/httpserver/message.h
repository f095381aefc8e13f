// The values an HTTP server hands its handlers and takes back: a request as received, a response
// to send whole, to stream or to give later, and the producer side of a streamed body.
//
// `Request` and `Response` are plain values. A `ResponseStream` is shared between the server and
// its producer: any thread may write to it, at any time, until it ends. An `Answer` may be called
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace quorbel::platform::httpserver {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // upper case, "GET"
  // The request target exactly as received, query and repeated slashes included:
  // "//clip/v2/resource/light?x=1".
  std::string target;
  // The target without its query, still percent-encoded; what the routes are matched against
  // (see `PathSlashes`).
  std::string path;
  std::string query;            // after the "?", as received; empty when there is none
  std::vector<Header> headers;  // as received, in order
  std::string body;
  std::map<std::string, std::string, std::less<>> params;  // decoded path parameters

  const std::string& Param(std::string_view name) const;
  // The first header of that name, compared without regard to case; empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
};

// The producer's side of a streamed response body. The head has gone out (or is on its way) when
// the producer gets the stream; each `Write` follows as soon as the client takes it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;

  // Queues `text` behind what was written before. False once the stream has ended: the client
  // went away, `Close` was called, or the client fell so far behind that the server gave up.
  virtual bool Write(std::string text) = 0;
  // Ends the body after what is queued, closing the connection.
  virtual void Close() = 0;
  // Ends once the stream has ended, whichever side ended it: the producer's way to learn that
  // its client went away (`Wait`, `OnCancel`).
  virtual const Context& Ended() const = 0;
};

// Runs once, on a server thread, when a streamed response starts. It should return soon; it may
// keep the stream and write to it from any thread.
using StreamProducer = std::function<void(std::shared_ptr<ResponseStream>)>;

struct Response;

// Gives the answer to a request that waits for it; only the first call counts.
using Answer = std::function<void(Response)>;

// An answer that waits for work elsewhere: `start` runs once, on a server thread, with the
// request's `Answer`, which it may keep and call from any thread. When no answer came within
// `limit`, the request is answered with what `expired` gives (on a server thread).
struct Later {
  std::function<void(Answer)> start;
  std::chrono::milliseconds limit{0};
  std::function<Response()> expired;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<Header> headers;  // extra headers, sent in order
  // When set, the body is streamed: the head goes out without a length, then `body` if any, then
  // what the producer writes, until either side ends the stream and the connection with it.
  StreamProducer stream;
  // When set, the answer comes later (see `Later`); the headers given here are added to it.
  std::optional<Later> later = std::nullopt;
};

Response TextResponse(int status, std::string text);
Response JsonResponse(int status, std::string json);
// The server's own error reply: {"message": text}.
Response ErrorResponse(int status, std::string_view message);

// Whether a Content-Type names JSON ("application/json", in any case, with or without
// parameters). Routes that change state read only JSON, so that a cross-site form (which cannot
// send JSON without a preflight) cannot reach them.
bool IsJsonContentType(std::string_view contentType);

using Handler = std::function<Response(const Request&)>;

}  // namespace quorbel::platform::httpserver
