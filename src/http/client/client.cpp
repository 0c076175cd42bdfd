/*
 * Implements HttpClient::send and the ClientResponse body accessors. send picks a road: a URL that
 * loopback_target accepts goes to the client's loopback pool when it has one, anything else to
 * send_with_curl. send_with_curl prepares a Transfer, starts it on the multi handle and waits for
 * its head. The head and a CurlBody over the same transfer then become the ClientResponse. Before
 * that hand-over the guard cancels the transfer on teardown; after it, dropping the body does.
 */
#include "http/client/client.hpp"

#include "base/text.hpp"
#include "http/client/body_source.hpp"
#include "http/client/curl_multi.hpp"
#include "http/client/curl_transfer.hpp"
#include "http/client/loopback_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vlq::http {
namespace {

// The body of a libcurl transfer: the pieces the driver left for the
// consumer. Dropping it ends the transfer.
class CurlBody final : public detail::BodySource {
 public:
  explicit CurlBody(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
  // Runs on every drop, whether or not the body has ended.
  ~CurlBody() override { transfer_->cancel(); }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  // delivered_ holds the bytes of the last data item, so a data item's view lasts only until the
  // next ready() or next().
  std::optional<ClientChunk> ready() override { return transfer_->take_chunk(delivered_); }
  Task<ClientChunk> next() override {
    // A wake-up from wait() need not bring a chunk, so each pass checks again before waiting.
    for (;;) {
      if (auto chunk = ready()) co_return std::move(*chunk);
      co_await transfer_->wait();
    }
  }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  std::string delivered_;  // the bytes of the last data item
};

// Ends the transfer unless the response took it over: a send() whose
// coroutine is torn down while waiting leaves nothing running behind it.
class CancelUnlessKept {
 public:
  explicit CancelUnlessKept(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
  ~CancelUnlessKept() {
    if (transfer_) transfer_->cancel();
  }
  CancelUnlessKept(const CancelUnlessKept&) = delete;
  CancelUnlessKept& operator=(const CancelUnlessKept&) = delete;
  // Leaves transfer_ null, so the destructor no longer cancels; whoever took the pointer owns that
  // duty.
  std::shared_ptr<detail::Transfer> keep() { return std::move(transfer_); }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

using MakeResponse = ClientResponse (*)(std::unique_ptr<detail::BodySource>, detail::ResponseHead);

// A coroutine of its own with the driver held weakly, so that neither the
// HttpClient object nor its driver has to outlive a pending send. `make`
// builds the response, whose constructor only HttpClient may call.
Task<Result<ClientResponse, ClientFailure>> send_with_curl(std::weak_ptr<detail::CurlMulti> weak,
                                                           ClientRequest request,
                                                           MakeResponse make) {
  std::shared_ptr<detail::Transfer> transfer;
  {
    // The driver is locked only inside this block, so no strong reference is held across the waits
    // below.
    auto multi = weak.lock();
    if (!multi) co_return ClientFailure{ClientFailureKind::closed, "the HTTP client was closed"};
    auto prepared = detail::Transfer::prepare(std::move(request), multi->proxies(), weak);
    // A request refused by prepare never started, so there is nothing to cancel.
    if (!prepared) co_return std::move(prepared).error();
    transfer = std::move(*prepared);
    multi->start(transfer);
  }
  // From here, if this coroutine is torn down inside wait(), the guard cancels the transfer.
  CancelUnlessKept guard(transfer);
  for (;;) {
    // Empty until the head arrives; then it holds either the final head or the failure that ended
    // the exchange first.
    auto head = transfer->take_head();
    if (head) {
      if (!*head) co_return std::move(*head).error();
      // keep() runs before make, so the guard, destroyed at co_return, no longer cancels a
      // transfer the body now owns.
      co_return make(std::make_unique<CurlBody>(guard.keep()), std::move(head->value()));
    }
    co_await transfer->wait();
  }
}

// Used when body_ is null, as in a moved-from response; it yields the same item that ready() gives
// then.
Task<ClientChunk> no_body() {
  co_return ClientChunk{
      ClientChunk::Kind::error, {}, ClientFailure{ClientFailureKind::cancelled, "no transfer"}};
}

}  // namespace

bool has_response_header(const std::vector<ResponseHeader>& headers, std::string_view name) {
  for (const ResponseHeader& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

void throw_exception_from_error(const ClientFailure& failure, const boost::source_location&) {
  throw std::logic_error("HTTP client failure read as a value: " + failure.description);
}

std::string_view ClientRequestBody::view() const noexcept {
  // A secret body is read through its own view() rather than copied out.
  return std::visit(
      [](const auto& bytes) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(bytes)>, SecretString>) {
          return bytes.view();
        } else {
          return bytes;
        }
      },
      v_);
}

// ------------------------------------------------------------- ClientResponse

ClientResponse::ClientResponse(std::unique_ptr<detail::BodySource> body, std::uint16_t status,
                               std::vector<char> field_bytes,
                               std::vector<ResponseHeader> headers) noexcept
    : body_(std::move(body)),
      status_(status),
      field_bytes_(std::move(field_bytes)),
      headers_(std::move(headers)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

std::optional<ClientChunk> ClientResponse::ready() {
  if (!body_) {
    return ClientChunk{
        ClientChunk::Kind::error, {}, ClientFailure{ClientFailureKind::cancelled, "no transfer"}};
  }
  return body_->ready();
}

Task<ClientChunk> ClientResponse::next() {
  if (!body_) return no_body();
  return body_->next();
}

// ----------------------------------------------------------------- HttpClient

HttpClient::HttpClient(std::shared_ptr<detail::CurlMulti> multi,
                       std::shared_ptr<detail::LoopbackPool> loopback) noexcept
    : multi_(std::move(multi)), loopback_(std::move(loopback)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
// Closes this object's own pool before taking the other's, so the transfers of the replaced pool
// end now, as in the destructor.
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (loopback_) loopback_->close();
    multi_ = std::move(other.multi_);
    loopback_ = std::move(other.loopback_);
  }
  return *this;
}

// Transfers of the loopback road hold the pool; closing it ends them now.
HttpClient::~HttpClient() {
  if (loopback_) loopback_->close();
}

Result<HttpClient> HttpClient::create(const boost::asio::any_io_executor& executor,
                                      LoopbackRoad loopback) {
  auto multi = detail::CurlMulti::create(executor);
  if (!multi) return multi.error();
  std::shared_ptr<detail::LoopbackPool> pool;
  // Only LoopbackRoad::own builds a pool; with a null pool, loopback requests go through libcurl.
  if (loopback == LoopbackRoad::own) pool = std::make_shared<detail::LoopbackPool>(executor);
  return HttpClient(std::move(*multi), std::move(pool));
}

Task<Result<ClientResponse, ClientFailure>> HttpClient::send(ClientRequest request) {
  // A lambda without captures, turned into a MakeResponse pointer by unary +. Being defined inside
  // a member of HttpClient, it may call the private constructor.
  auto make = [](std::unique_ptr<detail::BodySource> body, detail::ResponseHead head) {
    return ClientResponse(std::move(body), head.status, std::move(head.bytes),
                          std::move(head.headers));
  };
  if (loopback_) {
    if (auto target = detail::loopback_target(request.url)) {
      return detail::send_loopback(loopback_, std::move(*target), std::move(request), +make);
    }
  }
  // multi_ converts to the weak_ptr that send_with_curl takes, so a pending send does not keep the
  // driver alive.
  return send_with_curl(multi_, std::move(request), +make);
}

}  // namespace vlq::http
