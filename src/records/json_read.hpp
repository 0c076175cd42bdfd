#pragma once
// Strict JSON reading. Three entry points read a record (or any type with a
// read_field overload) from JSON:
//
//   read_json_text<T>(text)          the text entry point
//   read_json_text_tracked<T>(text)  the same, and the error carries the key path
//   parse_json_value(text), then read_json_value<T>(value)
//
// Whitespace is space, tab, LF and CR only; numbers are classified by their
// text (see JsonNumber); strings must be valid UTF-8 with paired surrogate
// escapes; at most 127 arrays and objects may be open at once. A refusal is a
// ReadError whose message never quotes the input's values; nothing of the
// record survives it. All functions are pure and thread-safe.

#include "base/result.hpp"
#include "records/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vlq {

class SecretString;

struct ReadError {
  std::string message;     // internal text: names fields, types and positions, never input values
  std::string path;        // key path of the member where it arose (key-path entry point only)
  std::size_t offset = 0;  // byte position in the text (text entry points only)
};

// Called by Result::value() on a reader error; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(const ReadError& error,
                                             const boost::source_location& loc);

// A number classified by its text: digits only up to 2^64-1 are
// non-negative; "-" and digits down to -2^63 are negative; everything else
// (fraction, exponent, "-0", integers beyond those ranges) is floating.
struct JsonNumber {
  JsonValue::Kind cls = JsonValue::Kind::non_negative;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

enum class JsonType : std::uint8_t { null, boolean, number, string, array, object };

// The reader state of one entry point, positioned at a value. Record
// readers and field readers pull tokens from it; every method returns false
// after recording the first failure (see fail()).
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  // The type of the next value, without taking it.
  virtual bool peek(JsonType& type) = 0;
  virtual bool read_null() = 0;
  virtual bool read_bool(bool& out) = 0;
  // `expected` names the field kind for a type error.
  virtual bool read_number(JsonNumber& out, std::string_view expected) = 0;
  virtual bool read_string(std::string& out) = 0;
  // Reads a text straight into wiping storage, leaving no other copy.
  virtual bool read_secret(SecretString& out) = 0;
  // Any JSON value; in text it counts against the same nesting limit.
  virtual bool read_value(JsonValue& out) = 0;
  // Reads over a value and drops it: JSON syntax only, no nesting limit and
  // no number range inside.
  virtual bool skip_value() = 0;

  // Objects: begin_object takes "{" (one nesting level); next_member gives
  // each key in turn (after unescaping) and is positioned at its value, and
  // sets have = false once the object has ended.
  virtual bool begin_object() = 0;
  virtual bool next_member(std::string& key, bool& have) = 0;
  virtual bool begin_array() = 0;
  virtual bool next_element(bool& have) = 0;

  // Records the first failure (with the current path and position) and
  // returns false.
  bool fail(std::string_view message);
  // A type error: found `type`, expected `expected`.
  bool fail_type(JsonType found, std::string_view expected);
  // Peeks and fails unless the next value has type `want`.
  bool expect(JsonType want, std::string_view expected);

  bool failed() const noexcept { return failed_; }
  ReadError take_error() { return std::move(error_); }

 protected:
  explicit JsonSource(bool tracking) : tracking_(tracking) {}

  virtual std::size_t position() const = 0;
  // Key path: a container pushes a segment when it opens, sets it for each
  // member or element, and pops it when it closes.
  void path_open();
  void path_key(std::string_view key);
  void path_index(std::size_t index);
  void path_close();

 private:
  bool tracking_;
  bool failed_ = false;
  ReadError error_;
  std::string path_;
  std::basic_string<std::uint32_t> segment_starts_;
};

std::string_view json_type_name(JsonType type) noexcept;

// Field readers of the basic kinds. A record, enumeration or map kind adds
// its own overload next to its type.
bool read_field(JsonSource& s, std::string& out);
bool read_field(JsonSource& s, bool& out);
bool read_field(JsonSource& s, std::uint8_t& out);
bool read_field(JsonSource& s, std::uint16_t& out);
bool read_field(JsonSource& s, std::uint64_t& out);
bool read_field(JsonSource& s, std::int64_t& out);
bool read_field(JsonSource& s, JsonValue& out);
bool read_field(JsonSource& s, SecretString& out);

namespace detail {
using ReadFn = bool (*)(JsonSource&, void*);
bool read_text_entry(std::string_view text, bool tracked, ReadFn fn, void* out, ReadError& error);
bool read_value_entry(JsonValue&& value, ReadFn fn, void* out, ReadError& error);

template <class T>
bool read_erased(JsonSource& s, void* out) {
  return read_field(s, *static_cast<T*>(out));
}
}  // namespace detail

Result<JsonValue, ReadError> parse_json_value(std::string_view text);

// One member of a JSON text's top-level object, without building the rest:
// the whole text is checked by the rules of parse_json_value, and only the
// value of `key` (its later occurrence when repeated) is built.
struct TopLevelMember {
  bool is_object = false;
  std::optional<JsonValue> value;
};
Result<TopLevelMember, ReadError> scan_json_member(std::string_view text, std::string_view key);

template <class T>
Result<T, ReadError> read_json_text(std::string_view text) {
  T out{};
  ReadError error;
  if (!detail::read_text_entry(text, false, &detail::read_erased<T>, &out, error)) {
    return Result<T, ReadError>(boost::system::in_place_error, std::move(error));
  }
  return out;
}

template <class T>
Result<T, ReadError> read_json_text_tracked(std::string_view text) {
  T out{};
  ReadError error;
  if (!detail::read_text_entry(text, true, &detail::read_erased<T>, &out, error)) {
    return Result<T, ReadError>(boost::system::in_place_error, std::move(error));
  }
  return out;
}

// Reads T from an already parsed value, which is used up.
template <class T>
Result<T, ReadError> read_json_value(JsonValue&& value) {
  T out{};
  ReadError error;
  if (!detail::read_value_entry(std::move(value), &detail::read_erased<T>, &out, error)) {
    return Result<T, ReadError>(boost::system::in_place_error, std::move(error));
  }
  return out;
}

}  // namespace vlq
