/*
 * Compiles each route pattern into segments once, at registration, so a malformed or conflicting
 * pattern throws std::logic_error while the router is built. Routes and owned layers sit behind
 * unique_ptr in State, so the raw pointers that Next walks stay valid across moves and merges.
 * handle tries every route against the raw path, keeps the most specific match and its captures,
 * and picks the first method entry serving the request's method. It then runs that handler, the
 * 405 answer or the 404 fallback through the layers, outermost first.
 */
#include "server/router.hpp"

#include "base/text.hpp"
#include "server/api_error.hpp"

#include <stdexcept>

namespace vlq {

namespace {

// more_specific compares these numeric values: the smaller kind wins.
enum class SegmentKind : std::uint8_t { literal, param, rest };  // also the order of preference

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the capture's name
};

// Splits on every '/' after the leading one, so "/" gives one empty literal. Example:
// "/v/{id}/{*tail}" gives literal "v", param "id" and rest "tail". "{}" is too short and "{*}"
// leaves an empty name, so both throw.
std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> segments;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Checked on the previous segment at the top of each pass, so any piece after a rest capture
    // throws.
    if (!segments.empty() && segments.back().kind == SegmentKind::rest) {
      throw std::logic_error("a rest capture must end the pattern: " + std::string(pattern));
    }
    if (!piece.empty() && piece.front() == '{') {
      if (piece.size() < 3 || piece.back() != '}') {
        throw std::logic_error("malformed capture in route pattern: " + std::string(pattern));
      }
      std::string_view name = piece.substr(1, piece.size() - 2);
      SegmentKind kind = SegmentKind::param;
      if (name.front() == '*') {
        kind = SegmentKind::rest;
        name.remove_prefix(1);
      }
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos) {
        throw std::logic_error("malformed capture in route pattern: " + std::string(pattern));
      }
      segments.push_back({kind, std::string(name)});
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error("malformed literal in route pattern: " + std::string(pattern));
      }
      segments.push_back({SegmentKind::literal, std::string(piece)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

// Ignores capture names; route() compares them afterwards to tell a re-registration apart from a
// conflict.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegmentKind::literal && a[i].text != b[i].text) return false;
  }
  return true;
}

// True when `a` is preferred to `b` for a path both match.
bool more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  // Only kinds are compared: both patterns matched the same path, so literals in the same place
  // are equal. Example: on "/a/x", "/a/{id}" beats "/a/{*rest}" at index 1.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
  }
  return a.size() > b.size();
}

// The path must end exactly where the pattern does. Example: [literal "a", param "id"] on "/a/7"
// captures id="7". On "/a/7/" the piece "7" is not the path's last while "id" is the last segment,
// so it fails.
bool matches(const std::vector<Segment>& segments, std::string_view path,
             std::vector<http::PathCapture>& captures) {
  // Cleared because handle() reuses one vector for every route.
  captures.clear();
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.kind == SegmentKind::rest) {
      const std::string_view tail = path.substr(pos);
      if (tail.empty()) return false;
      captures.push_back({segment.text, tail});
      return true;
    }
    auto end = path.find('/', pos);
    const bool last_piece = end == std::string_view::npos;
    if (last_piece) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    if (segment.kind == SegmentKind::literal) {
      if (piece != segment.text) return false;
    } else {
      if (piece.empty()) return false;
      captures.push_back({segment.text, piece});
    }
    const bool last_segment = i + 1 == segments.size();
    // Catches both a path with pieces left over and one that ends before the pattern does.
    if (last_piece != last_segment) return false;
    pos = end + 1;
  }
  return true;
}

bool serves(Methods methods, std::string_view method) {
  switch (methods) {
    case Methods::get:
      return method == "GET" || method == "HEAD";
    case Methods::post:
      return method == "POST";
    case Methods::any:
      return true;
  }
  return false;
}

// `any` adds nothing to the allow list: a route with it serves every method and never answers 405.
std::string_view allow_text(Methods methods) {
  switch (methods) {
    case Methods::get:
      return "GET,HEAD";
    case Methods::post:
      return "POST";
    case Methods::any:
      break;
  }
  return {};
}

// get and post never overlap; any overlaps everything, so it must be a route's only entry.
bool overlaps(Methods a, Methods b) {
  return a == b || a == Methods::any || b == Methods::any;
}

}  // namespace

// One distinct pattern with all its method entries; method_not_allowed is rebuilt on every
// registration.
struct Router::Route {
  struct Method {
    Methods methods;
    RouteHandler handler;
    RouteOptions options;
  };

  std::vector<Segment> segments;
  std::vector<Method> methods;
  RouteHandler method_not_allowed;
  std::vector<const Layer*> layers;  // outermost first
};

struct Router::State {
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<std::unique_ptr<Layer>> layer_store;  // stable addresses for Next
  // The chain around the 404 answer; only layer() adds to it.
  std::vector<const Layer*> fallback_layers;
  RouteHandler not_found = [](http::Request&) -> http::Awaitable<http::Response> {
    co_return http::Response::empty(404);
  };
};

// Peels one layer per call: the first layer gets a Next over the rest, and with none left the
// handler runs. The pointers refer into the router's vectors, so the router must not change while
// serving.
http::Awaitable<http::Response> Next::operator()(http::Request& request) const {
  if (count_ == 0) return (*handler_)(request);
  return (*layers_[0])(request, Next(layers_ + 1, count_ - 1, handler_));
}

Router::Router() : state_(std::make_unique<State>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

// A pattern with the same shape and capture names as an existing route joins it. Example: a second
// "/x/{id}" with post joins the GET route, but "/x/{key}" after "/x/{id}" throws.
Router& Router::route(std::string_view pattern, Methods methods, RouteHandler handler,
                      RouteOptions options) {
  std::vector<Segment> segments = parse_pattern(pattern);
  Route* target = nullptr;
  for (auto& route : state_->routes) {
    if (!same_shape(route->segments, segments)) continue;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (route->segments[i].text != segments[i].text) {
        throw std::logic_error("route pattern conflicts with another: " + std::string(pattern));
      }
    }
    target = route.get();
  }
  if (target == nullptr) {
    state_->routes.push_back(std::make_unique<Route>());
    target = state_->routes.back().get();
    target->segments = std::move(segments);
  }
  for (const auto& existing : target->methods) {
    if (overlaps(existing.methods, methods)) {
      throw std::logic_error("method registered twice on route: " + std::string(pattern));
    }
  }
  target->methods.push_back({methods, std::move(handler), options});
  // Built from every entry in registration order; get then post gives "GET,HEAD,POST".
  std::string allow;
  for (const auto& m : target->methods) {
    if (allow_text(m.methods).empty()) continue;
    if (!allow.empty()) allow += ',';
    allow += allow_text(m.methods);
  }
  target->method_not_allowed =
      [allow = std::move(allow)](http::Request&) -> http::Awaitable<http::Response> {
    http::Response response = http::Response::empty(405);
    response.headers.add("allow", allow);
    co_return response;
  };
  return *this;
}

// Inserted at the front, so the newest layer is outermost; routes registered later do not get it.
Router& Router::route_layer(Layer layer) {
  state_->layer_store.push_back(std::make_unique<Layer>(std::move(layer)));
  const Layer* added = state_->layer_store.back().get();
  for (auto& route : state_->routes) route->layers.insert(route->layers.begin(), added);
  return *this;
}

// Like route_layer, it reaches only the routes registered so far; it also becomes the outermost
// layer around the 404 answer.
Router& Router::layer(Layer layer) {
  state_->layer_store.push_back(std::make_unique<Layer>(std::move(layer)));
  const Layer* added = state_->layer_store.back().get();
  for (auto& route : state_->routes) route->layers.insert(route->layers.begin(), added);
  state_->fallback_layers.insert(state_->fallback_layers.begin(), added);
  return *this;
}

// The moved routes keep pointers to their layers, and those layers stay valid because their
// unique_ptrs move into this store. The other router's fallback layers and 404 handler are not
// taken over, and it is left empty.
Router& Router::merge(Router&& other) {
  for (auto& route : other.state_->routes) {
    for (const auto& existing : state_->routes) {
      if (same_shape(existing->segments, route->segments)) {
        throw std::logic_error("merged routers share a route pattern");
      }
    }
    state_->routes.push_back(std::move(route));
  }
  for (auto& layer : other.state_->layer_store) state_->layer_store.push_back(std::move(layer));
  other.state_ = std::make_unique<State>();
  return *this;
}

http::Awaitable<http::Response> Router::handle(http::Request& request) const {
  const std::string_view path = request.path();
  const Route* best = nullptr;
  std::vector<http::PathCapture> best_captures;
  std::vector<http::PathCapture> captures;
  for (const auto& route : state_->routes) {
    if (!matches(route->segments, path, captures)) continue;
    if (best == nullptr || more_specific(route->segments, best->segments)) {
      best = route.get();
      // Swapping keeps the winner's captures without copying them; the next matches call clears
      // the other vector.
      best_captures.swap(captures);
    }
  }
  if (best == nullptr) {
    const auto& layers = state_->fallback_layers;
    return Next(layers.data(), layers.size(), &state_->not_found)(request);
  }
  // Set before the method check, so the 405 chain also sees the captures.
  request.set_captures(std::move(best_captures));
  for (const auto& method : best->methods) {
    if (serves(method.methods, request.method())) {
      // Set only when an entry serves the method; the 404 and 405 paths leave it unchanged.
      request.set_cancel_on_disconnect(method.options.cancel_on_disconnect);
      return Next(best->layers.data(), best->layers.size(), &method.handler)(request);
    }
  }
  return Next(best->layers.data(), best->layers.size(), &best->method_not_allowed)(request);
}

http::Handler serve_router(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](http::Request& request) { return router->handle(request); };
}

// The limit is set before next runs, so inner layers and the handler read under it.
Layer body_limit_layer(std::size_t limit) {
  return [limit](http::Request& request, Next next) {
    request.set_body_limit(limit);
    return next(request);
  };
}

// Stops at the first capture that fails and discards the values decoded before it.
Result<std::vector<std::string>> decode_path_params(const http::Request& request) {
  std::vector<std::string> values;
  values.reserve(request.captures().size());
  for (const auto& capture : request.captures()) {
    std::string value = percent_decode(capture.raw);
    if (!is_utf8(value)) return Error::of(kPathParamNotUtf8, 400);
    values.push_back(std::move(value));
  }
  return values;
}

http::Response render_path_rejection(const Error& rejection) {
  return plain_text_response(rejection.status, rejection.message);
}

}  // namespace vlq
