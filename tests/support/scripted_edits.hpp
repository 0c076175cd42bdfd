#pragma once
// Small changes to a scripted answer of the fake hosted service, for tables
// of answers that differ from a good one in one respect.

#include "support/fake_hosted_service.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vlq::test {

inline ScriptedAnswer with_header(ScriptedAnswer answer, std::string name, std::string value) {
  answer.headers.emplace_back(std::move(name), std::move(value));
  return answer;
}

inline ScriptedAnswer ending(ScriptedAnswer answer, ScriptedAnswer::Ending how) {
  answer.ending = how;
  return answer;
}

// The answer padded with spaces after its pieces to `size` bytes in all.
inline ScriptedAnswer padded(ScriptedAnswer answer, std::size_t size) {
  std::size_t used = 0;
  for (const BodyPiece& piece : answer.pieces) used += piece.bytes.size();
  answer.generated_bytes = size - used;
  answer.generated_byte = ' ';
  return answer;
}

// Replaces, in a JSON body, the value of the first member named `key` (a
// string or a scalar, not an object or array) with `value` (JSON text).
// False when there is no such member.
inline bool replace_member_value(std::string& body, std::string_view key, std::string_view value) {
  const std::string member = "\"" + std::string(key) + "\":";
  const std::size_t start = body.find(member);
  if (start == std::string::npos) return false;
  const std::size_t from = start + member.size();
  std::size_t to = from;
  if (body[from] == '"') {
    to = body.find('"', from + 1) + 1;
  } else {
    while (to < body.size() && body[to] != ',' && body[to] != '}' && body[to] != ']') ++to;
  }
  body.replace(from, to - from, value);
  return true;
}

}  // namespace vlq::test
