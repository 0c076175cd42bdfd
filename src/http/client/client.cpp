#include "http/client/client.hpp"

#include "http/client/curl_multi.hpp"
#include "http/client/curl_transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vlq::http {
namespace {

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
  std::shared_ptr<detail::Transfer> keep() { return std::move(transfer_); }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

// A coroutine of its own with the driver held weakly, so that neither the
// HttpClient object nor its driver has to outlive a pending send. `make`
// builds the response, whose constructor only HttpClient may call.
Task<Result<ClientResponse, ClientFailure>> send_with(
    std::weak_ptr<detail::CurlMulti> weak, ClientRequest request,
    ClientResponse (*make)(std::shared_ptr<detail::Transfer>, detail::ResponseHead)) {
  std::shared_ptr<detail::Transfer> transfer;
  {
    auto multi = weak.lock();
    if (!multi) co_return ClientFailure{ClientFailureKind::closed, "the HTTP client was closed"};
    auto prepared = detail::Transfer::prepare(std::move(request), multi->proxies(), weak);
    if (!prepared) co_return std::move(prepared).error();
    transfer = std::move(*prepared);
    multi->start(transfer);
  }
  CancelUnlessKept guard(transfer);
  for (;;) {
    auto head = transfer->take_head();
    if (head) {
      if (!*head) co_return std::move(*head).error();
      co_return make(guard.keep(), std::move(head->value()));
    }
    co_await transfer->wait();
  }
}

}  // namespace

void throw_exception_from_error(const ClientFailure& failure, const boost::source_location&) {
  throw std::logic_error("HTTP client failure read as a value: " + failure.description);
}

std::string_view ClientRequestBody::view() const noexcept {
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

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
                               std::vector<ResponseHeader> headers) noexcept
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    delivered_ = std::move(other.delivered_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (transfer_) transfer_->cancel();
}

std::optional<ClientChunk> ClientResponse::ready() {
  if (!transfer_) {
    return ClientChunk{
        ClientChunk::Kind::error, {}, ClientFailure{ClientFailureKind::cancelled, "no transfer"}};
  }
  return transfer_->take_chunk(delivered_);
}

Task<ClientChunk> ClientResponse::next() {
  for (;;) {
    if (auto chunk = ready()) co_return std::move(*chunk);
    co_await transfer_->wait();
  }
}

// ----------------------------------------------------------------- HttpClient

HttpClient::HttpClient(std::shared_ptr<detail::CurlMulti> multi) noexcept
    : multi_(std::move(multi)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const boost::asio::any_io_executor& executor) {
  auto multi = detail::CurlMulti::create(executor);
  if (!multi) return multi.error();
  return HttpClient(std::move(*multi));
}

Task<Result<ClientResponse, ClientFailure>> HttpClient::send(ClientRequest request) {
  auto make = [](std::shared_ptr<detail::Transfer> transfer, detail::ResponseHead head) {
    return ClientResponse(std::move(transfer), head.status, std::move(head.headers));
  };
  return send_with(multi_, std::move(request), +make);
}

}  // namespace vlq::http
