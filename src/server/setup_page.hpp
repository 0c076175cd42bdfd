#pragma once
// The setup page: one HTML document compiled into the program from
// assets/setup_page.html, identical for every request and free of secrets
// (the setup token reaches the browser only in the link's fragment).

#include "http/response.hpp"

#include <string_view>

namespace vlq {

inline constexpr std::string_view kSetupPageContentType = "text/html;charset=utf-8";

// The document's bytes, in the program's constant data.
std::string_view setup_page_document() noexcept;

// 200 with the document as a constant body (no copy per request). Reads
// nothing of the request; cannot fail.
http::Response serve_setup_page();

}  // namespace vlq
