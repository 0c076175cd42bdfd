#pragma once
// Opening the setup link in the user's browser: the desktop's URL opener is
// started with the link as its one argument, with no descriptor of ours but
// the standard ones, and is not waited for; it is reaped when it ends. The
// argument is copied only into wiping storage.

#include <string_view>

namespace vlq {

// Starts `program` (looked up on PATH) with the one argument `argument`.
// Only standard input, output and error are inherited. False when the
// program could not be started.
bool start_detached(const char* program, std::string_view argument);

// start_detached of the platform's URL opener (xdg-open on Linux).
bool open_in_browser(std::string_view url);

}  // namespace vlq
