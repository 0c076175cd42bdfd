#pragma once
// JSON writing in two forms: compact (no whitespace anywhere) and indented
// (two spaces per level, ": " after keys, "{}" and "[]" when empty, no final
// newline). Strings are escaped the one way the program writes them: `\"`,
// `\\`, `\b \t \n \f \r`, other controls as `\u00XX` (lower-case hex);
// everything else, "/" and U+007F included, as its own bytes. Floats are
// written so that they read back as the same double and as a float.
//
// A writer appends to a std::string, or to a SecretString when the output
// holds a secret; writing a SecretString field to a plain string is a
// programming error and throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

class JsonValue;
class SecretString;

class JsonWriter {
 public:
  enum class Style : std::uint8_t { compact, indented };

  JsonWriter(std::string& out, Style style) : out_(&out), style_(style) {}
  JsonWriter(SecretString& out, Style style) : secret_out_(&out), style_(style) {}

  bool writes_secret_storage() const noexcept { return secret_out_ != nullptr; }

  void begin_object();
  void end_object();
  void key(std::string_view k);
  void begin_array();
  void end_array();

  void null_value();
  void bool_value(bool b);
  void u64_value(std::uint64_t u);
  void i64_value(std::int64_t i);
  void float_value(double d);
  void string_value(std::string_view s);
  void value(const JsonValue& v);

 private:
  struct Level {
    bool array;
    bool empty;
  };

  void before_value();
  void open(char bracket, bool array);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void put(std::string_view s);
  void put(char c);

  std::string* out_ = nullptr;
  SecretString* secret_out_ = nullptr;
  Style style_;
  std::vector<Level> levels_;
};

void write_field(JsonWriter& w, const std::string& v);
void write_field(JsonWriter& w, bool v);
void write_field(JsonWriter& w, std::uint8_t v);
void write_field(JsonWriter& w, std::uint16_t v);
void write_field(JsonWriter& w, std::uint64_t v);
void write_field(JsonWriter& w, std::int64_t v);
void write_field(JsonWriter& w, const JsonValue& v);
void write_field(JsonWriter& w, const SecretString& v);

template <class T>
std::string write_json_compact(const T& v) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::compact);
  write_field(w, v);
  return out;
}

template <class T>
std::string write_json_indented(const T& v) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::indented);
  write_field(w, v);
  return out;
}

}  // namespace vlq
