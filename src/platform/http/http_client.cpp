#include "platform/http/http_client.h"

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/hub_figures.h"
#include "platform/text.h"

namespace quorbel::platform::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The longest single wait for socket activity. A cancel wakes the wait at once, so this only
// bounds how long a lost wake-up could go unnoticed.
constexpr int kPollLimitMilliseconds = 1000;
// curl cannot switch its connect limit off; this long is none in practice.
constexpr long kUnlimitedMilliseconds = 3'600'000'000'000;  // a million hours
constexpr long kUnlimitedIdleSeconds = 3'600'000'000;
constexpr std::string_view kPinPrefix = "sha256//";

// The first client of the process: a peer closing a TLS connection must not end it.
void ignoreSigpipe() {
  static const bool ignored = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

// libcurl is loaded at the first transfer, not linked: with what it links in turn (GnuTLS,
// Kerberos, LDAP, SSH, RTMP, IDN…) it is about 4 MiB of mapped and relocated pages in every
// process, while only homes with Hue or Nanoleaf hubs ever use it.
struct Curl {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&::curl_multi_setopt) multiSetopt = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) multiPerform = nullptr;
  decltype(&::curl_multi_poll) multiPoll = nullptr;
  decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&::curl_multi_strerror) multiStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

Result<Curl> loadCurl() {
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return Fail(fmt::format("cannot load {}: {}", kCurlLibrary, dlerror()));
  Curl curl;
  std::string missing;
  const auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
    if (!function && missing.empty()) missing = name;
  };
  resolve(curl.globalInit, "curl_global_init");
  resolve(curl.easyInit, "curl_easy_init");
  resolve(curl.easyCleanup, "curl_easy_cleanup");
  resolve(curl.easySetopt, "curl_easy_setopt");
  resolve(curl.easyGetinfo, "curl_easy_getinfo");
  resolve(curl.easyStrerror, "curl_easy_strerror");
  resolve(curl.multiInit, "curl_multi_init");
  resolve(curl.multiCleanup, "curl_multi_cleanup");
  resolve(curl.multiSetopt, "curl_multi_setopt");
  resolve(curl.multiAddHandle, "curl_multi_add_handle");
  resolve(curl.multiRemoveHandle, "curl_multi_remove_handle");
  resolve(curl.multiPerform, "curl_multi_perform");
  resolve(curl.multiPoll, "curl_multi_poll");
  resolve(curl.multiWakeup, "curl_multi_wakeup");
  resolve(curl.multiInfoRead, "curl_multi_info_read");
  resolve(curl.multiStrerror, "curl_multi_strerror");
  resolve(curl.slistAppend, "curl_slist_append");
  resolve(curl.slistFreeAll, "curl_slist_free_all");
  if (!missing.empty()) return Fail(fmt::format("{} has no {}", kCurlLibrary, missing));
  if (const CURLcode code = curl.globalInit(CURL_GLOBAL_DEFAULT))
    return Fail(fmt::format("cannot initialise {}: {}", kCurlLibrary, curl.easyStrerror(code)));
  return curl;
}

// Loaded and initialised by the first caller; never unloaded, since curl's global state lasts as
// long as the process.
const Result<Curl>& loadedCurl() {
  static const Result<Curl> loaded = loadCurl();
  return loaded;
}

// Only once loadedCurl() succeeded: every handle and list comes from a transfer that checked it.
const Curl& curl() { return *loadedCurl(); }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A token as HTTP defines one: no separators, blanks or control characters.
bool isToken(std::string_view text) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
  });
}

// A header value must not end the header line: no line breaks, no NUL.
bool isHeaderValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool sendsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// "scheme://host[:port]" of an http or https URL: what errors may name (the path and the query
// may carry an API key, the user part a password). curl parses the URL itself; this only has to
// find its parts.
Result<std::string> originOf(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return Fail("invalid URL: no scheme");
  std::string origin = platform::AsciiLower(url.substr(0, schemeEnd));
  if (origin != "http" && origin != "https")
    return Fail(fmt::format("unsupported URL scheme \"{}\"", origin));
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto user = authority.rfind('@'); user != std::string_view::npos)
    authority.remove_prefix(user + 1);
  if (authority.empty()) return Fail("invalid URL: no host");
  return origin.append("://").append(authority);
}

// The peer's certificate of the connection in use; null over plain HTTP.
const X509* peerCertificateOf(CURL* easy) {
  const curl_tlssessioninfo* session = nullptr;
  if (curl().easyGetinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_OPENSSL || !session->internals)
    return nullptr;
  return SSL_get0_peer_certificate(static_cast<const SSL*>(session->internals));
}

// The peer's public key, as curl's pinning expects it: the SHA-256 of the DER
// SubjectPublicKeyInfo in base64.
std::string peerPublicKeyOf(CURL* easy) {
  const X509* certificate = peerCertificateOf(easy);
  if (!certificate) return {};
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  const int length = i2d_X509_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_PUBKEY(key, &out);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
  // Base64 of 32 bytes: 44 characters and the terminating NUL.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return std::string(kPinPrefix) + std::string(reinterpret_cast<const char*>(encoded.data()),
                                               static_cast<std::size_t>(written));
}

// The subject's common name of the connection's peer certificate.
std::string peerCommonNameOf(CURL* easy) {
  const X509* certificate = peerCertificateOf(easy);
  if (!certificate) return {};
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return name;
}

// One easy handle on a multi handle of its own. The multi handle keeps at most one connection
// alive between transfers, so the pool can count and close idle connections one by one.
struct Connection {
  static Result<std::unique_ptr<Connection>> Make(std::string key) {
    auto connection = std::make_unique<Connection>();
    connection->easy = curl().easyInit();
    connection->multi = curl().multiInit();
    if (!connection->easy || !connection->multi) return Fail("cannot create a curl handle");
    curl().multiSetopt(connection->multi, CURLMOPT_MAXCONNECTS, 1L);
    connection->key = std::move(key);
    return connection;
  }

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (easy) curl().easyCleanup(easy);
    if (multi) curl().multiCleanup(multi);
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The client's own options are set once, at the first transfer; each transfer sets its own.
  bool configured = false;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  // Origin and pinned key of the last transfer: what the kept connection can serve.
  std::string key;
  Clock::time_point idleSince;
};

using ConnectionList = std::vector<std::unique_ptr<Connection>>;

}  // namespace

struct Client::Pool {
  explicit Pool(ClientOptions options) : options(std::move(options)) {}

  // An idle connection made for `key`, else a new one.
  Result<std::unique_ptr<Connection>> Take(const std::string& key) {
    ConnectionList closing;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mu);
      closing = takeExpired(Clock::now());
      const auto match = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& connection) {
        return connection->key == key;
      });
      if (match != idle.rend()) {
        found = std::move(*match);
        idle.erase(std::next(match).base());
      }
    }
    if (found) return found;
    return Connection::Make(key);
  }

  // Keeps the connection for reuse within the idle limits; the oldest ones beyond them close.
  void Return(std::unique_ptr<Connection> connection) {
    ConnectionList closing;
    if (options.maxIdleConnections == 0 || options.maxIdleConnectionsPerHost == 0) return;
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    closing = takeExpired(now);
    connection->idleSince = now;
    const std::string key = connection->key;
    idle.push_back(std::move(connection));
    if (static_cast<std::size_t>(std::ranges::count_if(idle, [&](const auto& kept) {
          return kept->key == key;
        })) > options.maxIdleConnectionsPerHost) {
      const auto oldest =
          std::ranges::find_if(idle, [&](const auto& kept) { return kept->key == key; });
      closing.push_back(std::move(*oldest));
      idle.erase(oldest);
    }
    if (idle.size() > options.maxIdleConnections) {
      closing.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
    // `closing` is declared before the lock, so its connections close after mu is released.
  }

  const ClientOptions options;

 private:
  // Idle connections past the idle time-out; called with mu held.
  ConnectionList takeExpired(Clock::time_point now) {
    ConnectionList expired;
    if (!options.idleTimeout) return expired;
    const auto limit = now - *options.idleTimeout;
    const auto end = std::ranges::find_if(
        idle, [&](const auto& connection) { return connection->idleSince > limit; });
    std::move(idle.begin(), end, std::back_inserter(expired));
    idle.erase(idle.begin(), end);
    return expired;
  }

  std::mutex mu;
  // Guarded by mu. Oldest first.
  ConnectionList idle;
};

// One request on one connection, from the first option to the removal of its handle.
struct BodyStream::Transfer {
  // Whole: the body is kept for `Send` in the pieces it arrives in, joined once at its end, so that
  // a body refused at the limit never held more than the limit. Lines: one buffer that the line
  // reader takes lines from.
  enum class Reading { Whole, Lines };

  Transfer(Client::Pool& pool, Context context, Reading reading)
      : pool(pool), context(std::move(context)), reading(reading) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // Unregistered first: the wake-up uses the multi handle.
    wake = CancelRegistration();
    if (connection) {
      if (attached) curl().multiRemoveHandle(connection->multi, connection->easy);
      // No pointer into this transfer stays behind.
      curl().easySetopt(connection->easy, CURLOPT_HTTPHEADER, nullptr);
      curl().easySetopt(connection->easy, CURLOPT_HEADERDATA, nullptr);
      curl().easySetopt(connection->easy, CURLOPT_WRITEDATA, nullptr);
      pool.Return(std::move(connection));
    }
    if (headerList) curl().slistFreeAll(headerList);
  }

  Status Start(const Request& request) {
    if (Status ended = context.Err(); !ended) return ended;
    method = request.method;
    if (!isToken(method)) return Fail("invalid request method");
    auto origin = originOf(request.url);
    if (!origin) return Fail(origin.error());
    description = method + " " + *origin;
    https = origin->starts_with("https:");
    if (const Result<Curl>& loaded = loadedCurl(); !loaded)
      return Fail(loaded.error().Wrap(description));
    if (!request.pinnedPublicKey.empty() && !request.pinnedPublicKey.starts_with(kPinPrefix))
      return Fail(Error(fmt::format("{}: invalid pinned key", description)));
    if (Status listed = listHeaders(request); !listed) return listed;

    auto taken = pool.Take(*origin + " " + request.pinnedPublicKey);
    if (!taken) return Fail(taken.error());
    connection = std::move(*taken);
    if (!connection->configured) {
      if (Status set = setClientOptions(); !set) return set;
      connection->configured = true;
    }
    if (Status set = setRequestOptions(request); !set) return set;
    wake = context.OnCancel([multi = connection->multi] { curl().multiWakeup(multi); });
    if (const CURLMcode code = curl().multiAddHandle(connection->multi, connection->easy))
      return Fail(multiError(code));
    attached = true;
    return {};
  }

  // Runs the transfer until `ready` holds or the transfer ends (which is success here too).
  template <typename Ready>
  Status RunUntil(Ready ready) {
    while (!finished && !ready()) {
      if (Status ended = context.Err(); !ended) return ended;
      int running = 0;
      if (const CURLMcode code = curl().multiPerform(connection->multi, &running))
        return Fail(multiError(code));
      collectResult();
      if (finished || ready()) break;
      if (const CURLMcode code =
              curl().multiPoll(connection->multi, nullptr, 0, kPollLimitMilliseconds, nullptr))
        return Fail(multiError(code));
    }
    return {};
  }

  // How the finished transfer ended.
  Status Outcome() const {
    if (tooLarge) {
      return Fail(Error(ErrAnswerTooLarge,
                        fmt::format("{}: {} over the size limit of {}", description,
                                    reading == Reading::Lines ? "a line of the answer" : "answer",
                                    SizeText(pool.options.maxAnswerBytes))));
    }
    if (result == CURLE_OK) return {};
    if (result == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
      return Fail(Error(ErrPinnedKeyMismatch).Wrap(description));
    return Fail(fmt::format(
        "{}: {}", description,
        connection->errorBuffer[0] ? connection->errorBuffer.data() : curl().easyStrerror(result)));
  }

  Client::Pool& pool;
  const Context context;

  std::unique_ptr<Connection> connection;
  CancelRegistration wake;
  curl_slist* headerList = nullptr;
  bool attached = false;

  std::string method;
  // "GET https://host:port", the start of every error text.
  std::string description;
  bool https = false;

  // Filled by curl's callbacks while it runs.
  ResponseHead head;
  bool headComplete = false;
  bool peerKeyRead = false;
  // When false, arriving body bytes are dropped.
  bool keepBody = true;
  const Reading reading;
  // The body went over the limit; the transfer was aborted.
  bool tooLarge = false;
  std::string body;                 // Lines: what has not been handed out yet, from `consumed`
  std::vector<std::string> pieces;  // Whole
  std::size_t wholeSize = 0;        // Whole: the bytes of `pieces`

  // The whole body, its pieces let go.
  std::string TakeWhole() {
    std::string whole;
    whole.reserve(wholeSize);
    for (std::string& piece : pieces) whole += piece;
    pieces.clear();
    wholeSize = 0;
    return whole;
  }
  bool finished = false;
  CURLcode result = CURLE_OK;

  // Of `body`, for the line reader: bytes before `consumed` have been handed out; bytes before
  // `searched` hold no line feed after `consumed`.
  std::size_t consumed = 0;
  std::size_t searched = 0;

 private:
  Status listHeaders(const Request& request) {
    bool hasExpect = false;
    bool hasContentType = false;
    for (const Header& header : request.headers) {
      if (!isToken(header.name)) return Fail(fmt::format("{}: invalid header name", description));
      if (!isHeaderValue(header.value))
        return Fail(fmt::format("{}: invalid value of header \"{}\"", description, header.name));
      hasExpect = hasExpect || platform::AsciiEqualIgnoringCase(header.name, "Expect");
      hasContentType =
          hasContentType || platform::AsciiEqualIgnoringCase(header.name, "Content-Type");
      // "Name;" is curl's form for a header with an empty value ("Name:" would remove it).
      if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
        return Fail("out of memory");
    }
    // A body goes without an "Expect: 100-continue" pause and without a form content type that
    // the caller did not ask for.
    if (!sendsBody(method) && request.body.empty()) return {};
    if (!hasExpect && !append("Expect:")) return Fail("out of memory");
    if (!hasContentType && !append("Content-Type:")) return Fail("out of memory");
    return {};
  }

  bool append(const std::string& line) {
    curl_slist* extended = curl().slistAppend(headerList, line.c_str());
    if (!extended) return false;
    headerList = extended;
    return true;
  }

  // The options that every transfer of the client shares.
  Status setClientOptions() {
    const ClientOptions& options = pool.options;
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl().easySetopt(connection->easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, connection->errorBuffer.data());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeout.count() > 0
                                       ? static_cast<long>(options.connectTimeout.count())
                                       : kUnlimitedMilliseconds);
    if (options.keepAliveProbe.count() > 0) {
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAliveProbe.count()));
      set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAliveProbe.count()));
    }
    // An empty proxy switches off curl's reading of the proxy variables.
    if (options.proxy == ProxySource::None) set(CURLOPT_PROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.certificates == CertificateCheck::Off) {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    set(CURLOPT_MAXAGE_CONN, options.idleTimeout ? static_cast<long>(options.idleTimeout->count())
                                                 : kUnlimitedIdleSeconds);
    // An empty list asks for every encoding this curl can decode.
    if (options.decompression == Decompression::Transparent) set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    if (code != CURLE_OK)
      return Fail(
          fmt::format("{}: cannot set up the client: {}", description, curl().easyStrerror(code)));
    return {};
  }

  Status setRequestOptions(const Request& request) {
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl().easySetopt(connection->easy, option, value);
    };
    connection->errorBuffer[0] = '\0';
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PINNEDPUBLICKEY,
        request.pinnedPublicKey.empty() ? nullptr : request.pinnedPublicKey.c_str());
    // A plain GET first, whatever the last transfer of this handle was.
    set(CURLOPT_CUSTOMREQUEST, nullptr);
    set(CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !request.body.empty()) {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
      if (sendsBody(method) || !request.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
      }
    }
    set(CURLOPT_HTTPHEADER, headerList);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEDATA, this);
    if (code != CURLE_OK)
      return Fail(
          fmt::format("{}: cannot set up the request: {}", description, curl().easyStrerror(code)));
    return {};
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->takeHeaderLine(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.keepBody) return bytes;
    const bool whole = transfer.reading == Reading::Whole;
    const std::size_t held = whole ? transfer.wholeSize : transfer.body.size() - transfer.consumed;
    // Refusing the bytes aborts the transfer: nothing beyond the limit is ever buffered.
    if (held + bytes > transfer.pool.options.maxAnswerBytes) {
      transfer.tooLarge = true;
      return 0;
    }
    if (whole) {
      transfer.pieces.emplace_back(data, bytes);
      transfer.wholeSize += bytes;
    } else {
      transfer.body.append(data, bytes);
    }
    return bytes;
  }

  void takeHeaderLine(std::string_view line) {
    if (!peerKeyRead) {
      peerKeyRead = true;
      if (https) {
        head.peerPublicKey = peerPublicKeyOf(connection->easy);
        head.peerCommonName = peerCommonNameOf(connection->easy);
      }
    }
    line = trimmed(line);
    if (line.starts_with("HTTP/")) {
      // A new status line (after "100 Continue") starts the head again.
      const auto space = line.find(' ');
      head.statusLine = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
      head.status = 0;
      std::from_chars(head.statusLine.data(), head.statusLine.data() + head.statusLine.size(),
                      head.status);
      head.headers.clear();
      headComplete = false;
      return;
    }
    if (line.empty()) {
      if (head.status >= 200) headComplete = true;
      return;
    }
    // Trailers after the body are not part of the head.
    if (headComplete) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    head.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
  }

  void collectResult() {
    int left = 0;
    while (const CURLMsg* message = curl().multiInfoRead(connection->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      finished = true;
      result = message->data.result;
    }
  }

  Error multiError(CURLMcode code) const {
    return Error(fmt::format("{}: {}", description, curl().multiStrerror(code)));
  }
};

std::optional<std::string_view> ResponseHead::HeaderValue(std::string_view name) const {
  const auto found = std::ranges::find_if(headers, [&](const Header& header) {
    return platform::AsciiEqualIgnoringCase(header.name, name);
  });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

Client::Client(ClientOptions options) : pool(std::make_unique<Pool>(std::move(options))) {
  ignoreSigpipe();
}

Client::~Client() = default;

namespace {

// A transfer that the caller's context ended is no answer of the hub's.
template <typename Answer>
void countAnswer(const Context& context, const Request& request, const Result<Answer>& answer) {
  if (request.hub.empty() || (!answer && context.Done())) return;
  CountHubAnswer(request.hub, answer ? std::to_string(answer->status) : "none");
}

}  // namespace

Result<Response> Client::Send(const Context& context, const Request& request) {
  Result<Response> answer = send(context, request);
  countAnswer(context, request, answer);
  return answer;
}

Result<StreamedResponse> Client::Open(const Context& context, const Request& request) {
  Result<StreamedResponse> answer = open(context, request);
  countAnswer(context, request, answer);
  return answer;
}

Result<Response> Client::send(const Context& context, const Request& request) {
  BodyStream::Transfer transfer(*pool, context, BodyStream::Transfer::Reading::Whole);
  if (Status started = transfer.Start(request); !started) return Fail(started.error());
  if (Status ran = transfer.RunUntil([] { return false; }); !ran) return Fail(ran.error());
  if (Status outcome = transfer.Outcome(); !outcome) return Fail(outcome.error());
  Response response;
  static_cast<ResponseHead&>(response) = std::move(transfer.head);
  response.body = transfer.TakeWhole();
  return response;
}

Result<StreamedResponse> Client::open(const Context& context, const Request& request) {
  auto transfer =
      std::make_unique<BodyStream::Transfer>(*pool, context, BodyStream::Transfer::Reading::Lines);
  if (Status started = transfer->Start(request); !started) return Fail(started.error());
  if (Status ran = transfer->RunUntil([&] { return transfer->headComplete; }); !ran)
    return Fail(ran.error());
  if (!transfer->headComplete) {
    if (Status outcome = transfer->Outcome(); !outcome) return Fail(outcome.error());
    return Fail(Error(fmt::format("{}: response without a head", transfer->description)));
  }
  StreamedResponse response;
  static_cast<ResponseHead&>(response) = std::move(transfer->head);
  response.body = std::unique_ptr<BodyStream>(new BodyStream(std::move(transfer)));
  return response;
}

BodyStream::BodyStream(std::unique_ptr<Transfer> transfer) : transfer(std::move(transfer)) {}

BodyStream::~BodyStream() = default;

Result<std::string> BodyStream::ReadLine() {
  Transfer& t = *transfer;
  while (true) {
    if (const auto end = t.body.find('\n', t.searched); end != std::string::npos) {
      std::string line = t.body.substr(t.consumed, end - t.consumed);
      if (line.ends_with('\r')) line.pop_back();
      t.consumed = t.searched = end + 1;
      return line;
    }
    if (t.finished) {
      if (Status outcome = t.Outcome(); !outcome) return Fail(outcome.error());
      return Fail(ErrEndOfBody);
    }
    // What was handed out goes before more arrives.
    t.body.erase(0, t.consumed);
    t.consumed = 0;
    t.searched = t.body.size();
    const std::size_t had = t.body.size();
    if (Status ran = t.RunUntil([&] { return t.body.size() > had; }); !ran)
      return Fail(ran.error());
  }
}

Status BodyStream::Discard() {
  Transfer& t = *transfer;
  t.keepBody = false;
  t.body.clear();
  t.consumed = t.searched = 0;
  if (Status ran = t.RunUntil([] { return false; }); !ran) return ran;
  return t.Outcome();
}

}  // namespace quorbel::platform::http
