// Feeds arbitrary bytes to the HTTP/1.x request parser the way a connection
// does: the head in pieces, then the body into small buffers. An accepted
// head becomes a Request whose path is split from its query, decoded as a
// route capture and whose content type is classified. The first two bytes
// choose the piece and buffer sizes.
//
// Checks: a body with a declared length yields exactly that many bytes, and
// the parser never writes past the buffer it was given.
#include "http/request.hpp"
#include "http/server/request_parser.hpp"
#include "server/json_body.hpp"
#include "server/router.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace bhttp = boost::beast::http;

class NoBody final : public vlq::http::RequestBody {
 public:
  std::optional<std::uint64_t> declared_length() const noexcept override { return std::nullopt; }
  bool finished() const noexcept override { return true; }
  vlq::http::Awaitable<vlq::Result<std::size_t, vlq::http::BodyError>> read_some(
      std::span<char>) override {
    std::abort();  // never awaited here
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t out_size = 1 + data[1] % 32;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  vlq::http::detail::RequestParser parser(4096);
  std::size_t fed = 0;
  std::string pending;
  auto feed = [&] {
    const std::size_t n = std::min(piece, input.size() - fed);
    pending.append(input.substr(fed, n));
    fed += n;
  };
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    if (fed == input.size()) return 0;
    feed();
    pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
    if (ec && ec != bhttp::error::need_more) return 0;
  }
  parser.eager(true);
  const auto declared = parser.content_length();

  NoBody no_body;
  vlq::http::Request request(std::move(parser.method), std::move(parser.target), parser.version,
                             std::move(parser.headers), no_body);
  (void)request.query();
  request.set_captures({{"path", request.path()}});
  (void)vlq::decode_path_params(request);
  if (auto type = request.headers().first("content-type")) (void)vlq::is_json_content_type(*type);

  // The guard bytes after the buffer must survive every put().
  std::string out(out_size + 8, '#');
  std::string body;
  while (!parser.is_done()) {
    parser.output_to(std::span<char>(out.data(), out_size));
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (parser.produced() > out_size || out.compare(out_size, 8, "########") != 0) std::abort();
    body.append(out.data(), parser.produced());
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) break;
    if (used == 0 && parser.produced() == 0) {
      // The parser needs more input than it holds.
      if (fed == input.size()) break;
      feed();
    }
  }
  if (parser.is_done() && declared && body.size() != *declared) std::abort();
  return 0;
}
