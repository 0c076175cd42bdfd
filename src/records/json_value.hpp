#pragma once
// JsonValue: the parsed form of any JSON text. Null, a boolean, a number in
// one of three classes (non-negative integer, negative integer, float), a
// text, an array, or an object whose keys are unique and kept in byte order.
//
// Two numbers of different classes are different values even when they are
// numerically equal (1 and 1.0); object equality ignores insertion order
// since members are always kept sorted.
//
// A value is 16 bytes; texts of up to 8 bytes live inside it. Text storage
// is wiped when released, because parsed answers of the hosted service can
// carry tokens. Values are deep-copied on copy and cheap to move.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vlq {

class JsonValue {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    non_negative,
    negative,
    floating,
    string,
    array,
    object
  };
  struct Member;

  JsonValue() noexcept : kind_(Kind::null) { p_.u = 0; }
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() { release(); }

  static JsonValue boolean(bool b) noexcept;
  static JsonValue non_negative(std::uint64_t u) noexcept;
  // A negative integer; n must be below zero.
  static JsonValue negative(std::int64_t n) noexcept;
  // An integer in the class its sign gives it.
  static JsonValue integer(std::int64_t n) noexcept {
    return n < 0 ? negative(n) : non_negative(static_cast<std::uint64_t>(n));
  }
  static JsonValue floating(double d) noexcept;
  static JsonValue string(std::string_view s);
  // A text of n bytes whose storage the caller fills through
  // string_storage() once the value is in its final place (short texts
  // live inside the value, so a move changes where they are).
  static JsonValue string_for_overwrite(std::size_t n);
  char* string_storage() noexcept { return size_ <= kInline ? p_.small : p_.str; }
  static JsonValue empty_array() noexcept;
  static JsonValue empty_object() noexcept;
  // Takes over n values, which are moved from.
  static JsonValue array_from(std::span<JsonValue> items);
  // Takes over n key/value pairs (keys must be strings); sorts them by key
  // and keeps the later of two equal keys.
  static JsonValue object_from(std::span<Member> members);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }
  bool is_number() const noexcept {
    return kind_ == Kind::non_negative || kind_ == Kind::negative || kind_ == Kind::floating;
  }

  // Accessors; each requires the matching kind.
  bool as_bool() const noexcept { return p_.b; }
  std::uint64_t as_non_negative() const noexcept { return p_.u; }
  std::int64_t as_negative() const noexcept { return p_.i; }
  double as_floating() const noexcept { return p_.d; }
  std::string_view as_string() const noexcept {
    return {size_ <= kInline ? p_.small : p_.str, size_};
  }
  std::span<const JsonValue> items() const noexcept { return {p_.items, size_}; }
  std::span<JsonValue> items() noexcept { return {p_.items, size_}; }
  std::span<const Member> members() const noexcept;
  std::span<Member> members() noexcept;
  std::size_t size() const noexcept { return size_; }

  // Object lookup by key (byte comparison); null when absent or not an object.
  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;

  // Object assembly: sets key to v, replacing a present member; keeps byte
  // order. A null value becomes an empty object first. Returns the stored
  // member value (not the object).
  JsonValue& set(std::string_view key, JsonValue v);
  // Array assembly: appends v. A null value becomes an empty array first.
  JsonValue& push_back(JsonValue v);

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  static constexpr std::uint32_t kInline = 8;
  static constexpr std::uint8_t kExact = 0xff;

  void release() noexcept;
  void copy_from(const JsonValue& other);
  std::size_t capacity() const noexcept;
  template <class T>
  void grow(T*& block);

  Kind kind_;
  std::uint8_t cap_log_ = kExact;  // arrays and objects: capacity 2^cap_log_, or exactly size_
  std::uint32_t size_ = 0;         // bytes of a text, elements of an array, members of an object
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    char small[kInline];
    char* str;
    JsonValue* items;
    Member* members;
  } p_;
};

struct JsonValue::Member {
  JsonValue key;  // always a string
  JsonValue value;

  std::string_view name() const noexcept { return key.as_string(); }
};

static_assert(sizeof(JsonValue) == 16);

inline std::span<const JsonValue::Member> JsonValue::members() const noexcept {
  return {p_.members, size_};
}
inline std::span<JsonValue::Member> JsonValue::members() noexcept {
  return {p_.members, size_};
}

// Byte order of keys: unsigned lexicographic, a prefix first.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  return a < b;
}

}  // namespace vlq
