#include "http/client/curl_transfer.hpp"

#include "base/text.hpp"
#include "base/trust_store.hpp"
#include "http/client/curl_multi.hpp"
#include "http/client/request_check.hpp"
#include "http/client/trust_anchors.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vlq::http::detail {
namespace {

ClientFailure failure(ClientFailureKind kind, std::string description) {
  return ClientFailure{kind, std::move(description)};
}

// The system's proxy for `url`, which is read with libcurl's own parser so
// that the scheme and host are the ones it will connect to.
std::optional<std::string> system_proxy(const ProxySettings& proxies, const std::string& url) {
  if (proxies.system.empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string copy;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) copy = text;
    curl_free(text);
    return copy;
  };
  return proxies.system_proxy_for(to_ascii_lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST));
}

bool is_blank(std::string_view v) {
  return v.find_first_not_of(" \t") == std::string_view::npos;
}

bool has_field(const std::vector<ClientHeader>& headers, std::string_view name) {
  for (const ClientHeader& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

ClientFailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ClientFailureKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientFailureKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ClientFailureKind::tls_failed;
    case CURLE_URL_MALFORMAT:
      return ClientFailureKind::invalid_request;
    default:
      return ClientFailureKind::broken;
  }
}

std::size_t no_more_body(char*, std::size_t, std::size_t, void*) {
  return 0;
}

// libcurl's TLS context callback: the context trusts the built-in roots
// alone. It calls OpenSSL only, never libcurl.
CURLcode trust_built_in_roots(CURL*, void* ssl_ctx, void*) {
  const TrustStore* store = built_in_trust_store();
  if (store == nullptr || !store->install(ssl_ctx)) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The header list handed to libcurl. Its strings hold secret header values,
// so each is wiped before the list is freed.
void free_header_list(curl_slist* list) noexcept {
  for (curl_slist* node = list; node != nullptr; node = node->next) {
    secure_wipe(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(list);
}

bool append_line(curl_slist*& list, std::string_view name, std::string_view value, bool removal) {
  SecretString line;
  line.reserve(name.size() + value.size() + 3);
  line.append(name);
  if (removal) {
    line.push_back(':');  // "Name:" tells libcurl not to send its own field
  } else if (is_blank(value)) {
    line.push_back(';');  // "Name;" is libcurl's form for a field with an empty value
  } else {
    line.append(": ");
    line.append(value);
  }
  line.push_back('\0');
  curl_slist* grown = curl_slist_append(list, line.data());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

}  // namespace

// ------------------------------------------------------------------- Transfer

Transfer::Transfer(Key, std::weak_ptr<CurlMulti> multi) : multi_(std::move(multi)) {}

Transfer::~Transfer() {
  release_handle();
}

Result<std::shared_ptr<Transfer>, ClientFailure> Transfer::prepare(ClientRequest request,
                                                                   const ProxySettings& proxies,
                                                                   std::weak_ptr<CurlMulti> multi) {
  if (auto refused = check_client_request(request)) return *refused;

  auto t = std::make_shared<Transfer>(Key{}, std::move(multi));
  t->url_ = std::move(request.url);
  t->method_ = std::move(request.method);
  t->body_ = std::move(request.body);

  const bool is_head = t->method_ == "HEAD";
  const bool is_post = t->method_ == "POST";
  const bool sends_body = sends_request_body(t->method_, t->body_.size());

  // HTTP/2 is used only where no sensitive value could be indexed by its
  // header compression (the encoder never indexes "authorization").
  bool http1_only = false;
  for (const ClientHeader& h : request.headers) {
    if (h.sensitive && !iequals(h.name, "authorization")) http1_only = true;
  }

  curl_slist* list = nullptr;
  bool listed = true;
  for (const ClientHeader& h : request.headers) {
    listed = listed && append_line(list, h.name, h.value.view(), false);
  }
  // libcurl adds these by itself unless told not to.
  for (std::string_view own : {"Accept", "Expect", "User-Agent"}) {
    if (!has_field(request.headers, own)) listed = listed && append_line(list, own, {}, true);
  }
  if (sends_body && !has_field(request.headers, "Content-Type")) {
    listed = listed && append_line(list, "Content-Type", {}, true);
  }
  t->header_list_ = list;
  if (!listed) return failure(ClientFailureKind::broken, "out of memory");

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return failure(ClientFailureKind::broken, "no transfer handle");
  t->easy_ = easy;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, t->url_.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);  // dot segments go out as written
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kClientConnectLimit).count()));
  // 0: no limit beyond the connect limit.
  set(CURLOPT_TIMEOUT_MS,
      request.total_limit == kNoTotalLimit ? 0L : static_cast<long>(request.total_limit.count()));
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // HTTPS trusts the built-in roots and nothing else, towards a server and
  // towards a proxy reached over TLS. libcurl loads no roots of its own:
  // not its default CA file and folder (the system store), not OpenSSL's
  // default locations (SSL_CERT_FILE, SSL_CERT_DIR), and no Windows
  // certificate store (CURLSSLOPT_NATIVE_CA stays off). Every new TLS
  // context is then given the one store of the built-in roots, parsed once
  // for the process (libcurl calls this for the proxy's context too).
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &trust_built_in_roots);
  set(CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  if (auto proxy = system_proxy(proxies, t->url_)) set(CURLOPT_PROXY, proxy->c_str());
  // A proxy sees neither the caller's fields nor the tunnel's answer head.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl allows no call into itself from inside its callbacks unless
  // the called function says it may be (curl_easy_pause does), so these
  // only hand bytes over, read with curl_easy_getinfo, and wake the
  // consumer through its executor, never in place.
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_send);
  set(CURLOPT_PREREQDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HTTPHEADER, list);
  // libcurl's default reads a body from stdin; it has nothing to read.
  set(CURLOPT_READFUNCTION, &no_more_body);
  if (is_head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // libcurl reads the body from our storage; it is never copied into
    // storage of its own that is not wiped. An empty body is an empty
    // string, never a null pointer (which means "no fields given").
    const std::string_view body = t->body_.view();
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (!is_post) set(CURLOPT_CUSTOMREQUEST, t->method_.c_str());
  } else if (t->method_ != "GET") {
    set(CURLOPT_CUSTOMREQUEST, t->method_.c_str());
  }
  if (rc != CURLE_OK) return failure(kind_of(rc), curl_easy_strerror(rc));
  return t;
}

void Transfer::release_request_fields() noexcept {
  if (header_list_ == nullptr) return;
  if (easy_ != nullptr) curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_HTTPHEADER, nullptr);
  free_header_list(static_cast<curl_slist*>(header_list_));
  header_list_ = nullptr;
}

void Transfer::release_handle() noexcept {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  easy_ = nullptr;
  if (header_list_ != nullptr) free_header_list(static_cast<curl_slist*>(header_list_));
  header_list_ = nullptr;
  body_ = ClientRequestBody();
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t->head_done_) return n;  // trailers are dropped
  switch (t->head_builder_.add_line(std::string_view(data, n))) {
    case HeadBuilder::Step::more:
      return n;
    case HeadBuilder::Step::too_large:
      t->driver_failure_ = failure(ClientFailureKind::broken, "response head too large");
      return 0;
    case HeadBuilder::Step::invalid:
      t->driver_failure_ = failure(ClientFailureKind::broken, "invalid field in the response head");
      return 0;
    case HeadBuilder::Step::head_end:
      break;
  }
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(t->easy_), CURLINFO_RESPONSE_CODE, &status);
  if (!t->head_builder_.finish_head(status)) return n;
  t->head_done_ = true;
  ResponseHead head = t->head_builder_.take();
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(t->mutex_);
    t->head_ = std::move(head);
    waiter = t->take_waiter();
  }
  fire(std::move(waiter));
  return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(t->mutex_);
    if (t->cancelled_) return CURL_WRITEFUNC_ERROR;
    // Back-pressure: libcurl keeps the refused piece and reads nothing more
    // from the connection until resumed.
    if (!t->incoming_.empty() && t->incoming_.size() + n > kBodyBufferLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->incoming_.append(data, n);
    waiter = t->take_waiter();
  }
  fire(std::move(waiter));
  return n;
}

// libcurl sends a request again on a fresh connection when a reused one
// closed without a byte of answer, whatever the method; the request may
// already have been acted on, so the second attempt is refused instead.
int Transfer::on_send(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  if (++t->sends_ == 1) return CURL_PREREQFUNC_OK;
  t->driver_failure_ =
      failure(ClientFailureKind::broken, "the connection closed before any answer; not sent again");
  return CURL_PREREQFUNC_ABORT;
}

bool Transfer::wants_cancel() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Transfer::finish(int curl_code, std::optional<ClientFailure> forced) {
  running = false;
  const auto code = static_cast<CURLcode>(curl_code);
  std::optional<ClientFailure> outcome = std::move(forced);
  if (!outcome && driver_failure_) outcome = std::move(driver_failure_);
  if (!outcome && code != CURLE_OK) outcome = failure(kind_of(code), curl_easy_strerror(code));
  if (!outcome && !head_done_) {
    outcome = failure(ClientFailureKind::broken, "the answer ended before its head");
  }
  release_handle();
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = std::move(outcome);
    if (cancelled_) std::string().swap(incoming_);
    waiter = take_waiter();
  }
  fire(std::move(waiter));
}

std::optional<Result<ResponseHead, ClientFailure>> Transfer::take_head() {
  std::optional<Result<ResponseHead, ClientFailure>> out;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      out.emplace(failure(ClientFailureKind::cancelled, "cancelled"));
    } else if (head_) {
      head_taken_ = true;
      out.emplace(std::move(*head_));
      head_.reset();
    } else if (finished_) {
      out.emplace(failure_
                      ? *failure_
                      : failure(ClientFailureKind::broken, "the answer ended before its head"));
    }
  }
  if (out && out->has_value()) {
    if (auto multi = multi_.lock()) multi->release_fields(shared_from_this());
  }
  return out;
}

std::optional<ClientChunk> Transfer::take_chunk(std::string& delivered) {
  std::optional<ClientChunk> chunk;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      chunk = ClientChunk{
          ClientChunk::Kind::error, {}, failure(ClientFailureKind::cancelled, "cancelled")};
    } else if (!incoming_.empty()) {
      delivered.swap(incoming_);
      incoming_.clear();
      resume = std::exchange(paused_, false);
      chunk = ClientChunk{ClientChunk::Kind::data, delivered, {}};
    } else if (finished_) {
      chunk = failure_ ? ClientChunk{ClientChunk::Kind::error, {}, *failure_}
                       : ClientChunk{ClientChunk::Kind::end, {}, {}};
    }
  }
  if (resume) {
    if (auto multi = multi_.lock()) multi->resume(shared_from_this());
  }
  return chunk;
}

std::optional<Transfer::Waiter> Transfer::take_waiter() {
  if (waiter_) active_wait_ = 0;
  return std::exchange(waiter_, std::nullopt);
}

bool Transfer::has_news() const {
  if (cancelled_ || finished_) return true;
  return head_taken_ ? !incoming_.empty() : head_.has_value();
}

Task<void> Transfer::wait() {
  auto initiation = [self = shared_from_this()](auto handler) {
    boost::asio::any_io_executor work =
        boost::asio::prefer(boost::asio::get_associated_executor(handler),
                            boost::asio::execution::outstanding_work.tracked);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    self->store_waiter(boost::asio::any_completion_handler<void()>(std::move(handler)),
                       std::move(work), slot);
  };
  try {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        initiation, boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Asio refuses to start a wait in a coroutine that was cancelled
    // already; that ends the transfer as a cancellation during the wait
    // would, and the caller reads it as a value.
    cancel();
  }
}

void Transfer::store_waiter(boost::asio::any_completion_handler<void()> handler,
                            boost::asio::any_io_executor work,
                            boost::asio::cancellation_slot slot) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++wait_id_;
    active_wait_ = id;
  }
  // Connected before the waiter becomes visible: once it is, the driver may
  // complete it and the coroutine may go on to use its slot elsewhere.
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type_t) {
      if (auto t = weak.lock()) t->on_cancel_signal(id);
    });
  }
  std::optional<Waiter> now;
  {
    std::lock_guard lock(mutex_);
    // One consumer, one wait at a time: a second would silently drop the
    // coroutine suspended in the first.
    if (waiter_) std::terminate();
    if (has_news()) {
      active_wait_ = 0;
      now = Waiter{std::move(handler), std::move(work)};
    } else {
      waiter_ = Waiter{std::move(handler), std::move(work)};
    }
  }
  fire(std::move(now));
}

void Transfer::on_cancel_signal(std::uint64_t wait_id) {
  std::optional<Waiter> waiter;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    if (active_wait_ != wait_id) return;  // that wait is over
    active_wait_ = 0;
    stop = !cancelled_ && !finished_;
    cancelled_ = true;
    waiter = take_waiter();
  }
  fire(std::move(waiter));
  if (stop) {
    if (auto multi = multi_.lock()) multi->abort(shared_from_this());
  }
}

void Transfer::cancel() {
  bool stop = false;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    stop = !cancelled_ && !finished_;
    cancelled_ = true;
    std::string().swap(incoming_);
    waiter = take_waiter();
  }
  fire(std::move(waiter));
  if (stop) {
    if (auto multi = multi_.lock()) multi->abort(shared_from_this());
  }
}

void Transfer::fire(std::optional<Waiter> waiter) {
  if (!waiter) return;
  boost::asio::any_io_executor work = std::move(waiter->work);
  // A continuation of the driver's work: on a thread of the consumer's
  // context it runs on this thread next, without waking another one.
  boost::asio::defer(work, std::move(waiter->handler));
}

}  // namespace vlq::http::detail
