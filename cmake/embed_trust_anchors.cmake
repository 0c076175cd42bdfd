# Turns a folder of PEM root certificates (one per .crt file, as Debian's
# ca-certificates package ships Mozilla's root list) into a C++ source file
# that holds them all as one PEM text: the HTTPS trust anchors of the
# program.
#
#   cmake -DINPUT_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_trust_anchors.cmake
#
# Fails when the folder holds no certificate, or a file that is not exactly
# one PEM certificate.

foreach(var INPUT_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_trust_anchors.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB files LIST_DIRECTORIES false "${INPUT_DIR}/*.crt")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR
    "No root certificates in ${INPUT_DIR}: the program embeds the Mozilla root list of "
    "Debian's ca-certificates package. Install that package (scripts/install-deps.sh does), "
    "or set VLQ_TRUST_ANCHOR_DIR to a folder of the same form.")
endif()

set(pem_begin "-----BEGIN CERTIFICATE-----")
set(pem_end "-----END CERTIFICATE-----")
set(body "")
set(count 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(STRIP "${text}" text)
  # Exactly one certificate, and nothing around it.
  string(FIND "${text}" "${pem_begin}" first)
  string(FIND "${text}" "${pem_begin}" last REVERSE)
  string(LENGTH "${text}" length)
  string(LENGTH "${pem_end}" end_length)
  math(EXPR end_at "${length} - ${end_length}")
  string(FIND "${text}" "${pem_end}" end_found)
  if(NOT first EQUAL 0 OR NOT last EQUAL 0 OR NOT end_found EQUAL end_at OR
     NOT text MATCHES "^${pem_begin}\n[A-Za-z0-9+/=\n]+\n${pem_end}$")
    message(FATAL_ERROR "embed_trust_anchors.cmake: ${file} is not one PEM certificate")
  endif()
  get_filename_component(name "${file}" NAME)
  string(APPEND body "    // ${name}\n    R\"pem(${text}\n)pem\"\n")
  math(EXPR count "${count} + 1")
endforeach()

set(content "// Generated from ${INPUT_DIR} by embed_trust_anchors.cmake; do not edit.
#include \"http/client/trust_anchors.hpp\"

namespace vlq::http::detail {

namespace {

// ${count} root certificates.
constexpr char kAnchors[] =
${body};

}  // namespace

std::string_view built_in_trust_anchors() noexcept {
  return {kAnchors, sizeof kAnchors - 1};
}

}  // namespace vlq::http::detail
")

file(WRITE "${OUTPUT}" "${content}")
