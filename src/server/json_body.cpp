/*
 * Checks and reads JSON request bodies and turns their failures into answers. read_json_body_text
 * accepts only an application/json or +json media type, then buffers the body in wiping storage
 * under the request's limit. rejection_for sorts a failed read into a syntax error (400) or a data
 * error (422), each with a located message. Every rejection is an Error whose message is "head:
 * detail", which render_json_body_rejection sends as plain text.
 */
#include "server/json_body.hpp"

#include "base/text.hpp"
#include "http/headers.hpp"
#include "http/syntax.hpp"
#include "server/api_error.hpp"

#include <algorithm>

namespace vlq {

namespace {

// Both helpers return the first position past what they accept, or s.size(); they never fail, so a
// caller detects an empty token by pos not moving.
std::size_t token_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && http::is_tchar(s[pos])) ++pos;
  return pos;
}

std::size_t skip_ows(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

// "at line L column C": the line counted from 1, the column as the bytes of
// that line before the position.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const ReadError& error, std::string_view text) {
  std::string out;
  std::string_view path = error.path;
  // A leading "." on the path is dropped, so ".document.version" shows as "document.version: ...";
  // an empty path gives just the message and the position.
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += error.message;
  out += ' ';
  out += position_text(text, error.offset);
  return out;
}

Error rejection(std::uint16_t status, std::string_view head, std::string_view detail) {
  std::string text(head);
  text += ": ";
  text += detail;
  return Error{std::move(text), status};
}

}  // namespace

bool is_json_content_type(std::string_view value) noexcept {
  std::size_t pos = token_end(value, 0);
  const std::string_view type = value.substr(0, pos);
  // The type must be a non-empty token followed at once by "/", so "application /json" fails here.
  if (type.empty() || pos >= value.size() || value[pos] != '/') return false;
  const std::size_t subtype_start = pos + 1;
  pos = token_end(value, subtype_start);
  const std::string_view subtype = value.substr(subtype_start, pos - subtype_start);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) ), OWS.
  for (;;) {
    pos = skip_ows(value, pos);
    if (pos == value.size()) break;
    // After the subtype only whitespace or ";" parameters may follow, so "application/json x" is
    // refused rather than ignored.
    if (value[pos] != ';') return false;
    pos = skip_ows(value, pos + 1);
    const std::size_t name_end = token_end(value, pos);
    if (name_end == pos || name_end >= value.size() || value[name_end] != '=') return false;
    pos = name_end + 1;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= value.size()) return false;
        // A backslash skips the next byte whatever it is; when the backslash is the last byte, pos
        // passes the end and the check above refuses the unclosed string.
        if (value[pos] == '\\') {
          pos += 2;
          continue;
        }
        if (value[pos] == '"') break;
        ++pos;
      }
      ++pos;
    } else {
      const std::size_t value_end = token_end(value, pos);
      if (value_end == pos) return false;
      pos = value_end;
    }
  }
  // Case is ignored, and the check runs only after the whole value has parsed, so
  // "Application/Problem+JSON; charset=utf-8" is accepted while "text/json" and a malformed
  // parameter are not.
  return iequals(type, "application") && (iequals(subtype, "json") || iends_with(subtype, "+json"));
}

http::Awaitable<Result<SecretString>> read_json_body_text(http::Request& request) {
  // Only the first content-type value is judged; a missing field is refused with 415, the same as
  // a wrong one.
  const auto content_type = http::first_text_value(request.headers(), "content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return Error::of(kExpectedJsonContentType, 415);
  }
  SecretString text;
  auto read = co_await http::read_body(request.body(), text, request.body_limit());
  if (!read) {
    // Only an oversize body gets 413 with the fixed limit text; any other read failure passes the
    // reader's own message on under 400.
    if (read.error().kind == http::BodyError::Kind::too_large) {
      co_return rejection(413, kBodyBufferFailure, kBodyLengthLimitExceeded);
    }
    co_return rejection(400, kBodyBufferFailure, read.error().message);
  }
  co_return std::move(text);
}

Error json_body_detail::rejection_for(std::string_view text,
                                      ReadError (*tracked)(std::string_view)) {
  // Well-formed or not is judged by the generic reader, under the same
  // nesting and number rules; only a well-formed text is a data error.
  auto syntax = parse_json_value(text);
  if (!syntax) return rejection(400, kJsonSyntaxFailure, describe(syntax.error(), text));
  // tracked is run again on the same text to obtain the key path and offset of the data error,
  // which describe places before the message.
  return rejection(422, kJsonDataFailure, describe(tracked(text), text));
}

// The message already holds "head: detail", so it is sent as it is, in plain text, under the
// Error's own status.
http::Response render_json_body_rejection(const Error& rejection) {
  return plain_text_response(rejection.status, rejection.message);
}

// Unlike the plain-text rejections above, this one is answered as a JSON object with an error
// member.
http::Response render_invalid_local_json_request() {
  return json_error_response(400, kInvalidLocalJsonRequest);
}

}  // namespace vlq
