/*
 * Holds the out-of-line parts of Request and ResponseBody, and the whole-body readers. read_body
 * pulls a RequestBody through read_some into a string or SecretString, growing the buffer
 * geometrically up to one byte past the limit. The Request constructor splits the target once:
 * path_ views target_ and the query is kept as an offset into it. ResponseBody's accessors pick
 * the bytes or the stream out of its variant.
 */
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <stdexcept>

namespace vlq::http {

// Called by Result's value() on a failed BodyError result; only the error's short message reaches
// the exception.
void throw_exception_from_error(const BodyError& error, const boost::source_location&) {
  throw std::logic_error("value() called on a failed body read: " + error.message);
}

namespace {

// What follows the authority of an absolute-form target
// ("http://host/path?query"), or nothing when the target is not one.
// Schemes are compared without regard to case.
std::optional<std::string_view> after_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : target.substr(0, scheme_end)) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !other) return std::nullopt;
  }
  const auto rest = target.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

constexpr std::size_t kFirstReadSize = 16 * 1024;

Result<void, BodyError> too_large() {
  return Result<void, BodyError>(boost::system::in_place_error,
                                 BodyError{BodyError::Kind::too_large, "length limit exceeded"});
}

template <class Buffer>
Awaitable<Result<void, BodyError>> read_whole(RequestBody& body, Buffer& out, std::size_t limit) {
  out.clear();
  const auto declared = body.declared_length();
  if (declared && *declared > limit) co_return too_large();
  // Room for one byte past the limit shows a body without an announced
  // length that is too long; one past the announced length lets the read
  // that reports the end land in the buffer.
  const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t size = 0;
  // Growth example: with a limit of 100000 and no announced length, the ceiling is 100001 and the
  // buffer goes 16384, 32768, 65536, then 100001. With an announced length of 10, the buffer is 11
  // bytes, so the read that returns 0 still has room.
  std::size_t next_size =
      declared ? static_cast<std::size_t>(*declared) + 1 : std::min(kFirstReadSize, ceiling);
  for (;;) {
    if (size == out.size()) {
      if (size >= ceiling) break;
      out.resize(std::min(std::max(next_size, size + 1), ceiling));
      next_size = out.size() * 2;
    }
    auto got = co_await body.read_some(std::span<char>(out.data() + size, out.size() - size));
    if (!got) {
      // A failed or refused read leaves no partial body behind.
      out.clear();
      co_return got.error();
    }
    if (*got == 0) break;
    size += *got;
    // Reading stops as soon as the limit is passed; the rest of the body stays unread.
    if (size > limit) break;
  }
  if (size > limit) {
    out.clear();
    co_return too_large();
  }
  out.resize(size);
  co_return Result<void, BodyError>(boost::system::in_place_value);
}

}  // namespace

Awaitable<Result<void, BodyError>> read_body(RequestBody& body, std::string& out,
                                             std::size_t limit) {
  return read_whole(body, out, limit);
}

Awaitable<Result<void, BodyError>> read_body(RequestBody& body, SecretString& out,
                                             std::size_t limit) {
  return read_whole(body, out, limit);
}

Request::Request(std::string method, std::string target, int version, Headers headers,
                 RequestBody& body)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_(&body) {
  // Only origin-form and absolute-form targets get a path. Authority-form and "*" leave both path
  // and query empty.
  const std::string_view t = target_;
  std::string_view path_and_query;
  bool absolute = false;
  if (!t.empty() && t.front() == '/') {
    path_and_query = t;
  } else if (auto rest = after_authority(t)) {
    path_and_query = *rest;
    absolute = true;
  }
  const auto q = path_and_query.find('?');
  path_ = path_and_query.substr(0, q);
  // An absolute-form target without a path stands for "/".
  if (absolute && path_.empty()) path_ = "/";
  if (q != std::string_view::npos) {
    // A pointer difference keeps the offset relative to target_ in either form. For example,
    // "/a/b?x" gives query_start_ 5 and query "x".
    query_start_ = static_cast<std::size_t>(path_and_query.data() - t.data()) + q + 1;
  }
}

std::optional<std::string_view> Request::query() const noexcept {
  if (query_start_ == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(query_start_);
}

std::string_view ResponseBody::fixed_bytes() const noexcept {
  // An empty body or a stream gives empty bytes.
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* s = std::get_if<SecretString>(&v_)) return s->view();
  if (const auto* c = std::get_if<Constant>(&v_)) return c->bytes;
  return {};
}

BodyStream* ResponseBody::stream_ptr() const noexcept {
  if (const auto* p = std::get_if<std::unique_ptr<BodyStream>>(&v_)) return p->get();
  return nullptr;
}

std::unique_ptr<BodyStream> ResponseBody::take_stream() noexcept {
  if (auto* p = std::get_if<std::unique_ptr<BodyStream>>(&v_)) {
    auto stream = std::move(*p);
    // The body is left empty, so a second take_stream returns null.
    v_ = std::monostate{};
    return stream;
  }
  return nullptr;
}

}  // namespace vlq::http
