// The client against the project's own HTTPS server with a self-signed identity, as hubs present
// them: certificate checking off, the peer's key and name read, pinned keys that match and that do
// not, and an event stream over TLS read line by line.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/http_client.h"
#include "platform/httpserver/server.h"
#include "support/wait_until.h"

namespace quorbel::platform::http {
namespace {

using ::testing::HasSubstr;
using testsupport::WaitUntil;

httpserver::TlsIdentity identity() {
  Result<httpserver::TlsIdentity> generated = httpserver::GenerateSelfSigned("hue-bridge");
  EXPECT_TRUE(generated) << generated.error().Text();
  return *generated;
}

ClientOptions bridgeClient(CertificateCheck certificates = CertificateCheck::Off) {
  ClientOptions options;
  options.proxy = ProxySource::None;
  options.certificates = certificates;
  return options;
}

// An HTTPS server answering GET /clip/v2/resource and counting what reached its handler.
class Bridge {
 public:
  Bridge() {
    httpserver::ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.tls = identity();
    options.routes.Add("GET", "/clip/v2/resource", [this](const httpserver::Request&) {
      ++handled;
      return httpserver::JsonResponse(200, R"({"errors":[],"data":[]})");
    });
    Result<std::unique_ptr<httpserver::Server>> started =
        httpserver::Server::New(std::move(options));
    EXPECT_TRUE(started) << started.error().Text();
    server = std::move(*started);
  }

  std::string URL() const {
    return fmt::format("https://127.0.0.1:{}/clip/v2/resource", server->Port());
  }
  const std::string& Pin() const { return server->PublicKeyPin(); }

  std::atomic<int> handled{0};

 private:
  std::unique_ptr<httpserver::Server> server;
};

TEST(HTTPSClient, TalksToASelfSignedPeerWithCertificateCheckingOffAndReadsItsKey) {
  Bridge bridge;
  Client client(bridgeClient());
  const Result<Response> response =
      client.Send(Context::Background(), Request("GET", bridge.URL()));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"errors":[],"data":[]})");
  EXPECT_EQ(response->peerPublicKey, bridge.Pin());
  EXPECT_EQ(response->peerCommonName, "hue-bridge");

  Client verifying(bridgeClient(CertificateCheck::Verify));
  const Result<Response> refused =
      verifying.Send(Context::Background(), Request("GET", bridge.URL()));
  ASSERT_FALSE(refused) << "a self-signed certificate does not verify";
  EXPECT_EQ(bridge.handled, 1);
}

TEST(HTTPSClient, APinnedKeyLetsOnlyThatPeerThrough) {
  Bridge bridge;
  Bridge impostor;
  ASSERT_NE(bridge.Pin(), impostor.Pin());
  Client client(bridgeClient());

  Request pinned("GET", bridge.URL());
  pinned.pinnedPublicKey = bridge.Pin();
  const Result<Response> matching = client.Send(Context::Background(), pinned);
  ASSERT_TRUE(matching) << matching.error().Text();
  EXPECT_EQ(matching->status, 200);

  // The impostor already has a kept connection from a request without a pin: a pinned request
  // must not ride on it.
  ASSERT_TRUE(client.Send(Context::Background(), Request("GET", impostor.URL())));
  Request misdirected("GET", impostor.URL());
  misdirected.pinnedPublicKey = bridge.Pin();
  const Result<Response> mismatch = client.Send(Context::Background(), misdirected);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(ErrPinnedKeyMismatch));
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("peer public key does not match the pinned key"));
  EXPECT_EQ(impostor.handled, 1) << "nothing was sent after the handshake";
}

TEST(HTTPSClient, AnEventStreamOverTLSArrivesLineByLine) {
  std::mutex mu;
  std::shared_ptr<httpserver::ResponseStream> held;
  httpserver::ServerOptions options;
  options.listen = "127.0.0.1:0";
  options.tls = identity();
  options.routes.Add("GET", "/eventstream/clip/v2", [&](const httpserver::Request&) {
    httpserver::Response response;
    response.contentType = "text/event-stream";
    response.stream = [&](std::shared_ptr<httpserver::ResponseStream> stream) {
      stream->Write(": hi\n\ndata: [1]\n");
      std::lock_guard lock(mu);
      held = std::move(stream);
    };
    return response;
  });
  Result<std::unique_ptr<httpserver::Server>> server = httpserver::Server::New(std::move(options));
  ASSERT_TRUE(server) << server.error().Text();

  Client client(bridgeClient());
  Request request("GET",
                  fmt::format("https://127.0.0.1:{}/eventstream/clip/v2", (*server)->Port()));
  request.headers = {{"Accept", "text/event-stream"}};
  Result<StreamedResponse> response = client.Open(Context::Background(), request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  for (const char* expected : {": hi", "", "data: [1]"}) {
    const Result<std::string> line = response->body->ReadLine();
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(*line, expected);
  }
  // The server sends the next line only now that the first ones have arrived.
  std::shared_ptr<httpserver::ResponseStream> stream;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    stream = held;
    return stream != nullptr;
  }));
  ASSERT_TRUE(stream->Write("data: [2]\n"));
  EXPECT_EQ(response->body->ReadLine(), "data: [2]");
  stream->Close();
  const Result<std::string> end = response->body->ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEndOfBody)) << end.error().Text();
}

}  // namespace
}  // namespace quorbel::platform::http
