#pragma once
// Opening the setup link in the user's browser: the desktop's URL opener is
// started with the link, with no descriptor or handle of ours but the
// standard ones, and is not waited for (on Linux it is reaped when it ends).
// The argument is copied only into wiping storage.

#include <string_view>

namespace vlq {

// Starts `program` (looked up on PATH, or by the system's search for
// programs on Windows) with the one argument `argument`. Only standard
// input, output and error are inherited. False when the program could not
// be started.
bool start_detached(const char* program, std::string_view argument);

// Starts the platform's URL opener with the link: xdg-open on Linux; on
// Windows the system's rundll32.exe with "url.dll,FileProtocolHandler" and
// the link, without a console window.
bool open_in_browser(std::string_view url);

}  // namespace vlq
