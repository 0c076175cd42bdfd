# Turns a text asset into a C++ source file holding its bytes as a constant
# array, with the hosted service's address filled in.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<qualified name>
#         -DSERVICE_BASE_URL=<https origin> -P embed_asset.cmake
#
# In the asset, {{SERVICE_WEB_APP_URL}} becomes the service's web application
# address (SERVICE_BASE_URL + "/app") and {{SERVICE_WEB_APP_TEXT}} the same
# address without its scheme.

foreach(var INPUT OUTPUT FUNCTION SERVICE_BASE_URL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_asset.cmake: ${var} is not set")
  endif()
endforeach()

# The address goes into HTML unescaped: only a plain https origin is taken.
if(NOT SERVICE_BASE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "embed_asset.cmake: SERVICE_BASE_URL must be an https origin without a "
                      "path, got '${SERVICE_BASE_URL}'")
endif()

file(READ "${INPUT}" content)
set(app_url "${SERVICE_BASE_URL}/app")
string(REGEX REPLACE "^[a-zA-Z][a-zA-Z0-9+.-]*://" "" app_text "${app_url}")
string(REPLACE "{{SERVICE_WEB_APP_URL}}" "${app_url}" content "${content}")
string(REPLACE "{{SERVICE_WEB_APP_TEXT}}" "${app_text}" content "${content}")
if(content MATCHES "{{[A-Z_]+}}")
  message(FATAL_ERROR "embed_asset.cmake: unknown placeholder in ${INPUT}")
endif()

string(HEX "${content}" hex)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")

string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")

file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} by embed_asset.cmake; do not edit.
#include <string_view>

namespace {
constexpr unsigned char kBytes[${size} + 1] = {
${bytes}0x00};
}  // namespace

namespace ${namespace} {
std::string_view ${name}() noexcept {
  return {reinterpret_cast<const char*>(kBytes), ${size}};
}
}  // namespace ${namespace}
")
