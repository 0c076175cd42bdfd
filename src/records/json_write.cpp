/*
 * Writes JSON text by appending to one target, a std::string or a SecretString, chosen by the
 * constructor. A stack of Level entries, one for each open array or object, records whether that
 * container is an array and whether anything has been written into it yet; before_value and key
 * use it to place commas and, in indented style, line breaks at a depth equal to the stack size.
 * Calls must nest: a key before each object value and an end call for each begin; value() walks a
 * JsonValue recursively through the same calls.
 */
#include "records/json_write.hpp"

#include "base/secret_string.hpp"
#include "base/text.hpp"
#include "records/json_value.hpp"

#include <charconv>
#include <stdexcept>

namespace vlq {

// Each constructor sets exactly one of out_ and secret_out_, so a null out_ means the secret
// target.
void JsonWriter::put(std::string_view s) {
  if (out_ != nullptr) {
    out_->append(s);
  } else {
    secret_out_->append(s);
  }
}

void JsonWriter::put(char c) {
  if (out_ != nullptr) {
    out_->push_back(c);
  } else {
    secret_out_->push_back(c);
  }
}

void JsonWriter::newline_indent(std::size_t depth) {
  put('\n');
  for (std::size_t i = 0; i < depth; ++i) put("  ");
}

// Separators before a value: inside an array, a comma after the previous
// element and, indented, a new line. Inside an object the key wrote them.
void JsonWriter::before_value() {
  // At top level or inside an object nothing is written here; key() has already placed the
  // separator.
  if (levels_.empty() || !levels_.back().array) return;
  Level& level = levels_.back();
  if (!level.empty) put(',');
  level.empty = false;
  // levels_.size() already counts the open array, so its elements sit one level deeper than its
  // bracket.
  if (style_ == Style::indented) newline_indent(levels_.size());
}

void JsonWriter::open(char bracket, bool array) {
  before_value();
  put(bracket);
  // The opening bracket first gets its own separator as an element of the enclosing array.
  levels_.push_back({array, true});
}

void JsonWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  // Popping before the indent puts the closing bracket at the depth of the line that opened it; an
  // empty container closes right after its opening bracket, giving {} or [].
  levels_.pop_back();
  if (!empty && style_ == Style::indented) newline_indent(levels_.size());
  put(bracket);
}

void JsonWriter::begin_object() {
  open('{', false);
}
void JsonWriter::end_object() {
  close('}');
}
void JsonWriter::begin_array() {
  open('[', true);
}
void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::key(std::string_view k) {
  // Requires an open object level on the stack.
  Level& level = levels_.back();
  if (!level.empty) put(',');
  level.empty = false;
  if (style_ == Style::indented) newline_indent(levels_.size());
  string_value(k);  // no separator: the object level is not an array
  put(style_ == Style::indented ? std::string_view(": ") : std::string_view(":"));
}

void JsonWriter::null_value() {
  before_value();
  put("null");
}

void JsonWriter::bool_value(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::u64_value(std::uint64_t u) {
  before_value();
  // 24 bytes hold the 20 digits of the largest uint64 or the sign and 19 digits of the smallest
  // int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::i64_value(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::float_value(double d) {
  before_value();
  // The shortest text that reads back as the same double; ".0" keeps a
  // whole value a float when it is read again.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  put(text);
  // Example: 1.0 comes out of to_chars as 1 and is written as 1.0, while 1e+100 already has an e
  // and is left as it is.
  if (text.find_first_of(".e") == std::string_view::npos) put(".0");
}

void JsonWriter::string_value(std::string_view s) {
  before_value();
  put('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, are copied unchanged, UTF-8 and 0x7F
    // included, and gather in a run written with a single put.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Example: for a, newline, b this writes a, then \n, and the final b is written after the
    // loop.
    put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\b':
        put("\\b");
        break;
      case '\t':
        put("\\t");
        break;
      case '\n':
        put("\\n");
        break;
      case '\f':
        put("\\f");
        break;
      case '\r':
        put("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', lower_hex_digit(c >> 4), lower_hex_digit(c)};
        put(std::string_view(esc, 6));
        break;
      }
    }
  }
  put(s.substr(run));
  put('"');
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::null:
      null_value();
      return;
    case JsonValue::Kind::boolean:
      bool_value(v.as_bool());
      return;
    case JsonValue::Kind::non_negative:
      u64_value(v.as_non_negative());
      return;
    case JsonValue::Kind::negative:
      i64_value(v.as_negative());
      return;
    case JsonValue::Kind::floating:
      float_value(v.as_floating());
      return;
    case JsonValue::Kind::string:
      string_value(v.as_string());
      return;
    case JsonValue::Kind::array:
      begin_array();
      for (const JsonValue& item : v.items()) value(item);
      end_array();
      return;
    case JsonValue::Kind::object:
      begin_object();
      // Members come out in their stored key order, so equal objects produce equal text.
      for (const JsonValue::Member& m : v.members()) {
        key(m.name());
        value(m.value);
      }
      end_object();
      return;
  }
}

void write_field(JsonWriter& w, const std::string& v) {
  w.string_value(v);
}
void write_field(JsonWriter& w, bool v) {
  w.bool_value(v);
}
void write_field(JsonWriter& w, std::uint8_t v) {
  // Narrow unsigned fields widen to u64_value.
  w.u64_value(v);
}
void write_field(JsonWriter& w, std::uint16_t v) {
  w.u64_value(v);
}
void write_field(JsonWriter& w, std::uint64_t v) {
  w.u64_value(v);
}
void write_field(JsonWriter& w, std::int64_t v) {
  w.i64_value(v);
}
void write_field(JsonWriter& w, const JsonValue& v) {
  w.value(v);
}

void write_field(JsonWriter& w, const SecretString& v) {
  // The check runs before anything is written, so a plain target receives no part of the secret.
  if (!w.writes_secret_storage()) throw std::logic_error("a secret written to plain storage");
  w.string_value(v.view());
}

}  // namespace vlq
