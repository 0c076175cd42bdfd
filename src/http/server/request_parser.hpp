#pragma once
// Internal to the HTTP layer: the HTTP/1.x request parser. Beast's parser
// drives the head straight into a Request's parts (method, target, version,
// headers), and body bytes into whatever buffer the current read offers, or
// drops them when an unread body is skipped.
//
// Beyond Beast's own checks it refuses a request target holding "#" and a
// transfer coding that does not end in chunked (the body's end could not be
// found). Bodies have no limit here: handlers read them under their own.
// Beast bounds only the head by `header_limit`; the connection bounds what
// it holds of an unfinished chunk-size line or trailer section.

#include "http/headers.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <span>
#include <string>

namespace vlq::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Stops after the head until eager(true) is set.
  explicit RequestParser(std::size_t header_limit);

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;

  // Body bytes of the next put() go to `out`, as many as fit; when it is
  // full, put() stops with need_buffer and the rest stays in the input.
  void output_to(std::span<char> out) noexcept {
    out_ = out;
    produced_ = 0;
    discard_ = false;
    in_place_ = false;
  }
  // Body bytes of the next put() are dropped.
  void discard_body() noexcept {
    out_ = {};
    produced_ = 0;
    discard_ = true;
    in_place_ = false;
  }
  // The next put() is given body bytes that are already where the reader
  // wants them: they are only counted.
  void count_in_place() noexcept {
    out_ = {};
    produced_ = 0;
    discard_ = false;
    in_place_ = true;
  }
  std::size_t produced() const noexcept { return produced_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text,
                       int version_number, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec);

  std::span<char> out_;
  std::size_t produced_ = 0;
  bool discard_ = false;
  bool in_place_ = false;
  bool transfer_encoding_ = false;
};

}  // namespace vlq::http::detail
