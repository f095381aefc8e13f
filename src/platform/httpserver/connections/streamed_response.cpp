#include "platform/httpserver/connections/streamed_response.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <string>

#include "platform/log.h"

namespace quorbel::platform::httpserver::connections {
namespace {

// A streamed response whose client lets this much pile up is ended: it is not reading.
constexpr std::size_t kMaxQueuedStreamBytes = 8 << 20;

// The producer's handle of a streamed response. It reaches its session only through the two
// functions, which hold the session weakly: the session may end first.
class StreamHandle final : public ResponseStream {
 public:
  StreamHandle(std::function<void(std::string)> sendText, std::function<void()> finishStream)
      : send(std::move(sendText)),
        finish(std::move(finishStream)),
        done(WithCancel(Context::Background())) {}
  ~StreamHandle() override { done.cancel(); }

  bool Write(std::string text) override {
    if (ended.load()) return false;
    if (queued.fetch_add(text.size()) + text.size() > kMaxQueuedStreamBytes) {
      finish();
      return false;
    }
    send(std::move(text));
    return true;
  }
  void Close() override { finish(); }
  const Context& Ended() const override { return done.context; }

  // The session's side: bytes that went out, and the end of the stream.
  void Sent(std::size_t bytes) { queued.fetch_sub(bytes); }
  void End() {
    ended.store(true);
    done.cancel();
  }

 private:
  const std::function<void(std::string)> send;
  const std::function<void()> finish;
  const ContextWithCancel done;
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> queued{0};
};

template <typename Stream>
class StreamedResponse : public std::enable_shared_from_this<StreamedResponse<Stream>> {
 public:
  StreamedResponse(Stream connection, std::shared_ptr<const Shared> sharedState,
                   std::optional<ConnectionSlot> taken)
      : stream(std::move(connection)), shared(std::move(sharedState)), slot(std::move(taken)) {}
  ~StreamedResponse() {
    if (streamHandle) streamHandle->End();
  }

  void Start(Response response, unsigned version) {
    auto message = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(response.status), version);
    SetHead(*message, response);
    message->keep_alive(false);
    std::weak_ptr<StreamedResponse> weak = this->weak_from_this();
    auto onStrand = [weak, gate = shared->producers](auto work) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        asio::post(self->stream.get_executor(),
                   [self, work = std::move(work)]() mutable { work(*self); });
      }
    };
    streamHandle = std::make_shared<StreamHandle>(
        [onStrand](std::string text) {
          onStrand([text = std::move(text)](StreamedResponse& self) mutable {
            self.queueStreamText(std::move(text));
          });
        },
        [onStrand] { onStrand([](StreamedResponse& self) { self.finishStream(); }); });
    transport().expires_after(shared->options.requestTimeout);
    http::async_write(stream, *message,
                      [self = this->shared_from_this(), message](ErrorCode error, std::size_t) {
                        self->streamWriting = false;
                        if (error || self->streamEnded) return self->endStream();
                        self->watchStreamClient();
                        self->writeStreamFront();
                      });
    streamWriting = true;
    if (!response.body.empty()) streamHandle->Write(std::move(response.body));
    try {
      response.stream(streamHandle);
    } catch (const std::exception& e) {
      LogPrint(std::string("http stream producer failed: ") + e.what());
      finishStream();
    }
  }

 private:
  beast::tcp_stream& transport() { return beast::get_lowest_layer(stream); }

  void queueStreamText(std::string text) {
    if (streamEnded) return;
    streamQueue.push_back(std::move(text));
    if (!streamWriting) writeStreamFront();
  }

  void writeStreamFront() {
    if (streamEnded) return;
    if (streamQueue.empty()) {
      if (streamFinishing) closeStream();
      return;
    }
    streamWriting = true;
    transport().expires_after(shared->options.requestTimeout);
    asio::async_write(stream, asio::buffer(streamQueue.front()),
                      [self = this->shared_from_this()](ErrorCode error, std::size_t written) {
                        self->streamWriting = false;
                        self->streamHandle->Sent(written);
                        // The client may have gone meanwhile; the queue stays whole until then.
                        if (error || self->streamEnded) return self->endStream();
                        self->streamQueue.pop_front();
                        self->transport().expires_never();
                        self->writeStreamFront();
                      });
  }

  // Reading during a stream notices a client that went away; what it sends is dropped. The read
  // stays pending for the whole stream, so its end is also where a TLS close begins.
  void watchStreamClient() {
    transport().expires_never();
    stream.async_read_some(buffer.prepare(4096),
                           [self = this->shared_from_this()](ErrorCode error, std::size_t) {
                             if (self->streamClosing) return self->shutdownStream();
                             if (error) return self->endStream();
                             self->watchStreamClient();
                           });
  }

  void finishStream() {
    if (streamFinishing || streamEnded) return;
    streamFinishing = true;
    if (!streamWriting) writeStreamFront();
  }

  // Everything queued went out: the connection closes, over TLS after a close_notify, which
  // waits for the client watch to end.
  void closeStream() {
    streamHandle->End();
    if constexpr (kIsTls<Stream>) {
      streamClosing = true;
      transport().cancel();
    } else {
      endStream();
    }
  }

  void shutdownStream() {
    if constexpr (kIsTls<Stream>) {
      transport().expires_after(kLingerTime);
      stream.async_shutdown([self = this->shared_from_this()](ErrorCode) { self->endStream(); });
    } else {
      endStream();
    }
  }

  void endStream() {
    if (streamEnded) return;
    streamEnded = true;
    streamHandle->End();
    ErrorCode ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().socket().close(ignored);
  }

  Stream stream;
  std::shared_ptr<const Shared> shared;
  const std::optional<ConnectionSlot> slot;
  beast::flat_buffer buffer;
  std::shared_ptr<StreamHandle> streamHandle;
  std::deque<std::string> streamQueue;
  bool streamWriting = false;
  bool streamFinishing = false;  // the producer closed: end once the queue is out
  bool streamClosing = false;    // the queue is out; a TLS close follows the client watch
  bool streamEnded = false;
};

}  // namespace

template <typename Stream>
void ServeStream(Stream stream, std::shared_ptr<const Shared> shared,
                 std::optional<ConnectionSlot> slot, Response response, unsigned version) {
  std::make_shared<StreamedResponse<Stream>>(std::move(stream), std::move(shared), std::move(slot))
      ->Start(std::move(response), version);
}

template void ServeStream(PlainStream, std::shared_ptr<const Shared>, std::optional<ConnectionSlot>,
                          Response, unsigned);
template void ServeStream(TlsStream, std::shared_ptr<const Shared>, std::optional<ConnectionSlot>,
                          Response, unsigned);

}  // namespace quorbel::platform::httpserver::connections
