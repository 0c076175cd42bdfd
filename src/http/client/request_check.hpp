#pragma once
// What every road of the outgoing client checks before anything is sent,
// and the framing it gives a request body. Internal to src/http; pure.

#include "http/client/client.hpp"

#include <optional>
#include <string_view>

namespace vlq::http::detail {

// The refusal of a request the client cannot send faithfully (an invalid
// method or URL, a field the client owns or whose value could split the
// head, a HEAD with a body, no total limit); nothing when it may go out.
std::optional<ClientFailure> check_client_request(const ClientRequest& request);

// True when the request goes out with a body framed by Content-Length: it
// has body bytes, or its method is POST, PUT or PATCH (never for HEAD).
bool sends_request_body(std::string_view method, std::size_t body_size) noexcept;

}  // namespace vlq::http::detail
