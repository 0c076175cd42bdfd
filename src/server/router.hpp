#pragma once
// Router: chooses the handler of a request by its raw path and method, and
// runs it inside layers.
//
// Matching is on the path of the request target exactly as received,
// before percent-decoding; the query plays no part, and a trailing or
// doubled slash makes a different path. A pattern is "/" followed by
// segments: a literal, "{name}" (one non-empty segment) or, last,
// "{*name}" (the non-empty rest of the path, slashes included). When two
// patterns match, the one with a literal (else a one-segment capture) at the
// first place where they differ wins.
//
// Answers of the router itself: an empty 404 when no pattern matches, an
// empty 405 with "allow" listing the route's methods (comma-separated) when
// the route does not serve the method. A GET route also answers HEAD with
// the GET handler; the server drops the body.
//
// Layers: route_layer() wraps the routes registered so far, both their
// handlers and their 405 answers; layer() wraps every route and the 404
// answer, outside everything added before. Build the router completely
// before serving it; afterwards it is immutable and shared by every
// connection on every thread.

#include "base/result.hpp"
#include "http/handler.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

// A route's handler: yields one complete response; it has no error result.
using RouteHandler = http::Handler;

class Next;

// A layer: given the request and the rest of the chain, returns the answer,
// whether it came from the chain or from the layer itself.
using Layer = std::function<http::Awaitable<http::Response>(http::Request&, Next)>;

// The rest of the chain after a layer. Cheap to copy; valid while the
// router that made it lives.
class Next {
 public:
  http::Awaitable<http::Response> operator()(http::Request& request) const;

 private:
  friend class Router;
  Next(const Layer* const* layers, std::size_t count, const RouteHandler* handler) noexcept
      : layers_(layers), count_(count), handler_(handler) {}

  const Layer* const* layers_;
  std::size_t count_;
  const RouteHandler* handler_;
};

enum class Methods : std::uint8_t {
  get,   // GET, and HEAD through the same handler
  post,  // POST
  any,   // every method; the handler decides
};

struct RouteOptions {
  // A client that goes away cancels the handler (see Request).
  bool cancel_on_disconnect = false;
};

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Registers `handler` for `methods` on `pattern`. A malformed pattern, a
  // method registered twice on one pattern, or two patterns that differ only
  // in their capture names are programming errors (std::logic_error).
  Router& route(std::string_view pattern, Methods methods, RouteHandler handler,
                RouteOptions options = {});
  Router& route_layer(Layer layer);
  Router& layer(Layer layer);
  // Takes over the routes (with their layers) of `other`.
  Router& merge(Router&& other);

  // Routes one request: sets its captures and cancel_on_disconnect, then
  // runs the chain. Thread-safe (the router is not changed).
  http::Awaitable<http::Response> handle(http::Request& request) const;

 private:
  struct Route;
  struct State;
  std::unique_ptr<State> state_;
};

// The router as the server's handler; the router is shared, not copied.
http::Handler serve_router(std::shared_ptr<const Router> router);

// A layer that sets the request's body limit: the most bytes a route's body
// reader honouring the limit reads (JSON bodies; gateways apply their own).
Layer body_limit_layer(std::size_t limit);

// The plain-text 400 for a capture that does not decode to UTF-8.
inline constexpr std::string_view kPathParamNotUtf8 =
    "Invalid URL: a path parameter does not percent-decode to valid UTF-8";

// The captures of the matched route, percent-decoded (a "%" without two hex
// digits stays as it is), in pattern order; a capture that does not decode
// to UTF-8 is refused with kPathParamNotUtf8 and status 400.
Result<std::vector<std::string>> decode_path_params(const http::Request& request);

// A refused capture as its plain-text answer.
http::Response render_path_rejection(const Error& rejection);

}  // namespace vlq
