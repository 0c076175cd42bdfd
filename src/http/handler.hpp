#pragma once
// Handler: what serves one request, whatever carried it: it yields one
// complete response (a streamed body included) and has no error result.

#include "http/request.hpp"
#include "http/response.hpp"

#include <functional>

namespace vlq::http {

using Handler = std::function<Awaitable<Response>(Request&)>;

}  // namespace vlq::http
