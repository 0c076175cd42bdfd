#include "http/server/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace vlq::http::detail {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(std::size_t header_limit) {
  this->header_limit(static_cast<std::uint32_t>(header_limit));
  this->body_limit(boost::none);
  this->eager(false);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method_text, string_view target_text,
                                    int version_number, error_code& ec) {
  // A fragment belongs to a reference on the client's side, never to a
  // request target; read as part of the path or query, it would be cut off
  // wherever the target is parsed again as a URL.
  if (target_text.find('#') != string_view::npos) {
    ec = bhttp::error::bad_target;
    return;
  }
  method.assign(method_text.data(), method_text.size());
  target.assign(target_text.data(), target_text.size());
  version = version_number;
}

void RequestParser::on_field_impl(bhttp::field field, string_view name, string_view value,
                                  error_code&) {
  // Trailer fields of a chunked body are not part of the request head.
  if (is_header_done()) return;
  if (field == bhttp::field::transfer_encoding) transfer_encoding_ = true;
  headers.add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code& ec) {
  // A transfer coding that does not end in chunked leaves the body's length
  // unknown; the parser would take the body for the next request.
  if (transfer_encoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  if (discard_) return body.size();
  if (in_place_) {
    produced_ += body.size();
    return body.size();
  }
  const std::size_t n = std::min(body.size(), out_.size() - produced_);
  if (n != 0) std::memcpy(out_.data() + produced_, body.data(), n);
  produced_ += n;
  // A full buffer stops the parser here; the rest stays in the input.
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace vlq::http::detail
