#pragma once
// HttpClient: an outgoing HTTP client, driven by one event loop; the program
// has one per loop (LoopClients), shared by every gateway and hosted exchange
// that runs there. HTTP/1.1, and HTTP/2 over TLS when the server
// offers it (ALPN); plain http is always HTTP/1.1. HTTPS checks the server
// (and a proxy reached over TLS) against the built-in trust anchors alone
// (trust_anchors.hpp), never against a store of the system.
//
// Two roads behind this one interface, with the same guarantees: plain-http
// requests to this machine (LoopbackRoad) go through the program's own
// HTTP/1.1 client, every other request through libcurl.
//
// What goes out is what the caller composed: the URL byte for byte (no
// re-encoding, no dot-segment removal; a fragment is never sent), exactly
// the caller's headers in their order plus Host and the body framing
// (nothing else: no Accept, User-Agent, Expect or form Content-Type), and
// the body bytes. A request goes out at most once: nothing is retried, not
// even after a reused connection closed without answering (that call fails
// as `broken`; a kept connection found closed before the request is written
// is replaced, never one after). Redirects are returned as they
// came, bodies are relayed as received (no decompression). Connecting is
// limited to 15 s and the whole exchange, response body included, to the
// caller's total limit. Proxies come from the environment (http_proxy,
// HTTPS_PROXY, NO_PROXY, ...) for remote destinations; loopback
// destinations are never proxied.
//
// Secrets: header values and a secret body stay in wiping storage; the
// client's copies of the header values are wiped once the response head has
// been taken, the body once the transfer ends, and everything libcurl
// allocates is wiped when libcurl frees it (as are the own client's
// connection buffers when they are released).
//
// Failures are values (ClientFailure); nothing here throws except on
// programming errors and out-of-memory. The process ignores SIGPIPE (TLS
// writes to a closed peer would raise it).
//
// Threads: a client is driven by the event loop it was created on (one per
// loop, so that a transfer and the connection it answers share a thread).
// send() may still be called from any thread or executor at any time; the HttpClient
// object need not outlive the calls it started. A ClientResponse has one
// consumer at a time (at most one next() pending), and may be moved and
// destroyed on any thread.
//
// Ownership and cancellation: dropping a ClientResponse, or cancelling a
// pending send() or next() through the awaiting coroutine's cancellation
// slot, ends the transfer at once: its HTTP/1.1 connection is closed (an
// HTTP/2 stream is reset) and nothing of it runs afterwards. Dropping the
// HttpClient ends every transfer in flight: their next() yields an error
// item. Responses may outlive the client, not the event loop it runs on.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vlq::http {

namespace detail {
class CurlMulti;
class LoopbackPool;
class BodySource;
}  // namespace detail

// The time allowed for establishing a connection (TCP and TLS).
inline constexpr std::chrono::seconds kClientConnectLimit{15};

// A request's total limit when the exchange may last as long as the peers
// keep it going (a relayed stream); stated explicitly, so that a request
// that forgot its limit is still refused.
inline constexpr std::chrono::milliseconds kNoTotalLimit = std::chrono::milliseconds::max();

struct ClientHeader {
  std::string name;    // an HTTP token, sent as given
  SecretString value;  // no CR, LF, NUL or other control byte but tab
  // The value must never enter an HTTP/2 header compression table. libcurl
  // cannot mark single fields, so a request carrying a sensitive field other
  // than "authorization" (which the HTTP/2 encoder never indexes) is sent
  // over HTTP/1.1, which has no header compression.
  bool sensitive = false;
};

// The request body: nothing, plain bytes, or bytes that hold a secret (kept
// in wiping storage and never copied out of it by this client).
class ClientRequestBody {
 public:
  ClientRequestBody() noexcept = default;
  static ClientRequestBody bytes(std::string bytes) { return ClientRequestBody(std::move(bytes)); }
  static ClientRequestBody secret(SecretString bytes) {
    return ClientRequestBody(std::move(bytes));
  }

  std::string_view view() const noexcept;
  std::size_t size() const noexcept { return view().size(); }

 private:
  template <class T>
  explicit ClientRequestBody(T&& v) : v_(std::forward<T>(v)) {}
  std::variant<std::string, SecretString> v_;
};

struct ClientRequest {
  std::string method;  // an HTTP token, e.g. "POST"
  // An absolute http or https URL, sent exactly as written.
  std::string url;
  // Sent in this order. Host, Content-Length, Transfer-Encoding and the
  // connection-level fields (Connection, Keep-Alive, Proxy-Connection, TE,
  // Trailer, Upgrade) belong to the client and are refused here.
  std::vector<ClientHeader> headers;
  // Framed with Content-Length when it is not empty or the method is POST,
  // PUT or PATCH; otherwise no body and no framing is sent.
  ClientRequestBody body;
  // From the start of send() to the end of the response body; must be > 0,
  // or kNoTotalLimit for an exchange bounded only by the connect limit.
  std::chrono::milliseconds total_limit{0};
};

// One field of a response head. Both views point into the response's own
// storage of its head: valid as long as the ClientResponse (moved or not).
struct ResponseHeader {
  std::string_view name;  // as received (lower case over HTTP/2)
  std::string_view value;
};

// Whether `headers` hold a field named `name`, compared without case.
bool has_response_header(const std::vector<ResponseHeader>& headers, std::string_view name);

enum class ClientFailureKind : std::uint8_t {
  invalid_request,  // refused before anything was sent
  connect_failed,   // name lookup, proxy or TCP connect failed
  tls_failed,       // handshake or certificate check failed
  timed_out,        // the connect limit or the total limit passed
  broken,           // reset, closed early, or not a valid HTTP answer
  cancelled,        // the caller cancelled or dropped the transfer
  closed,           // the client was dropped while the transfer ran
};

struct ClientFailure {
  ClientFailureKind kind = ClientFailureKind::broken;
  std::string description;  // short, for diagnostics; never a secret
};

// Called by Result::value() on a failure; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(const ClientFailure& failure,
                                             const boost::source_location& loc);

// One item of a response body.
struct ClientChunk {
  enum class Kind : std::uint8_t {
    data,   // bytes of the body (never empty)
    end,    // the body is complete
    error,  // the body broke off; see failure
  };
  Kind kind = Kind::end;
  // For data: valid until the next call of next() or the response's end.
  std::string_view bytes;
  ClientFailure failure;
};

class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;
  // Ends the exchange when the body has not ended yet.
  ~ClientResponse();

  std::uint16_t status() const noexcept { return status_; }
  // Every field of the final response head, in order, repeated ones
  // included; trailers are never added. One block holds them all.
  const std::vector<ResponseHeader>& headers() const noexcept { return headers_; }

  // The next piece of the body. Back-pressure: while the previous bytes are
  // not taken, the transfer is paused (at most a small fixed amount is held
  // for it). After end or error, every call yields the same again.
  Task<ClientChunk> next();
  // The next piece when it is at hand without waiting, else nothing; what
  // it yields counts as a call of next().
  std::optional<ClientChunk> ready();

 private:
  friend class HttpClient;
  ClientResponse(std::unique_ptr<detail::BodySource> body, std::uint16_t status,
                 std::vector<char> field_bytes, std::vector<ResponseHeader> headers) noexcept;

  std::unique_ptr<detail::BodySource> body_;
  std::uint16_t status_ = 0;
  std::vector<char> field_bytes_;  // what headers_ point into
  std::vector<ResponseHeader> headers_;
};

// Which client carries plain-http requests to an address of this machine
// written as such (127.0.0.0/8, [::1], localhost).
enum class LoopbackRoad : std::uint8_t {
  // The program's own HTTP/1.1 client: a keep-alive pool per client, the
  // request written in one go, the answer read in the caller's coroutine.
  own,
  // libcurl, as for every other destination.
  libcurl,
};

class HttpClient {
 public:
  // Sets up libcurl and the multi handle driven by `executor` (an event
  // loop), and with LoopbackRoad::own the pool of loopback connections
  // that lives there; fails only when libcurl cannot start.
  static Result<HttpClient> create(const boost::asio::any_io_executor& executor,
                                   LoopbackRoad loopback = LoopbackRoad::own);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request once and completes as soon as the final response head
  // has arrived (1xx interim answers are skipped), or with a failure.
  Task<Result<ClientResponse, ClientFailure>> send(ClientRequest request);

 private:
  HttpClient(std::shared_ptr<detail::CurlMulti> multi,
             std::shared_ptr<detail::LoopbackPool> loopback) noexcept;
  std::shared_ptr<detail::CurlMulti> multi_;
  std::shared_ptr<detail::LoopbackPool> loopback_;  // null: loopback goes through libcurl
};

}  // namespace vlq::http
