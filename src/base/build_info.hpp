#pragma once
// What the build fixes: the program's version and the hosted service's
// address (CMake cache variable VLQ_SERVICE_BASE_URL; its default never
// resolves, so nothing leaves the machine by accident). Both are defined in
// one generated file, so changing them rebuilds that file only.

#include <string_view>

namespace vlq {

// "0.3.0": the version of the version line, the banner, the health route
// and the status report.
extern const std::string_view CONNECTOR_VERSION;

// The hosted service: an https origin without a trailing slash.
extern const std::string_view SERVICE_BASE_URL;

}  // namespace vlq
