#include "sim/common/http_faults.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorbel::sim {
namespace {

using platform::httpserver::Handler;
using platform::httpserver::Request;
using platform::httpserver::Response;
using platform::httpserver::ResponseStream;

// Streams to close once their time is up. A cut is a context that ends at that time (or when the
// hub stops) and closes its stream when it does; the context's deadline thread runs it, so no
// thread of our own waits. Cuts that have not run yet are dropped when the wrapper goes.
class streamCuts {
 public:
  void Add(std::shared_ptr<ResponseStream> stream, Faults::Duration after,
           const platform::Context& stop) {
    platform::ContextWithCancel until = platform::WithTimeout(stop, after);
    platform::CancelRegistration close =
        until.context.OnCancel([stream = std::move(stream)] { stream->Close(); });
    std::lock_guard lock(mu);
    cuts.push_back({std::move(until), std::move(close)});
  }

 private:
  struct cut {
    platform::ContextWithCancel until;
    platform::CancelRegistration close;
  };

  std::mutex mu;
  std::vector<cut> cuts;  // guarded by mu
};

}  // namespace

platform::httpserver::RouteWrapper LoggedWithFaults(RequestLog& log, const FaultSwitches& faults,
                                                    platform::Context stop,
                                                    ErrorAnswer errorAnswer) {
  if (!errorAnswer) {
    errorAnswer = [](int status) {
      return platform::httpserver::ErrorResponse(status, "simulated fault");
    };
  }
  auto cuts = std::make_shared<streamCuts>();
  return [&log, &faults, stop, errorAnswer = std::move(errorAnswer), cuts](
             const Request& request, const Handler& route) -> Response {
    log.Add(request.method, request.target, request.headers, request.body);
    // The hub is stopping: its server drops the connection, whatever this answer says.
    if (!faults.WaitBeforeAnswer(request.method, request.target, stop)) return errorAnswer(503);
    const Faults now = faults.For(request.method, request.target);
    if (now.errorStatus) return errorAnswer(*now.errorStatus);
    Response response = route(request);
    if (response.stream && now.dropStreamAfter) {
      response.stream = [produce = std::move(response.stream), after = *now.dropStreamAfter, cuts,
                         stop](std::shared_ptr<ResponseStream> stream) {
        cuts->Add(stream, after, stop);
        produce(std::move(stream));
      };
    }
    return response;
  };
}

}  // namespace quorbel::sim
