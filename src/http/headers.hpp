#pragma once
// Headers: the ordered header fields of one request or response. Names are
// kept in lower case (the form HTTP/2 requires) and compared without regard
// to case; values are kept byte for byte. Field order and repeated names are
// preserved. The storage is wiped when released or outgrown, because request
// headers carry bearer secrets and the setup token.
//
// A Headers value belongs to one request or response and is not thread-safe.

#include "base/secret_string.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vlq::http {

class Headers {
 public:
  struct Field {
    std::string_view name;  // lower case
    std::string_view value;
  };

  // Appends a field; the name is stored in lower case.
  void add(std::string_view name, std::string_view value);
  // Removes every field called `name`, then appends one with `value`.
  void set(std::string_view name, std::string_view value);
  // Removes every field called `name`; returns how many there were.
  std::size_t erase(std::string_view name);
  void clear() noexcept;

  // The first value of `name`, whatever its bytes.
  std::optional<std::string_view> first(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return first(name).has_value(); }
  std::size_t count(std::string_view name) const noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  Field operator[](std::size_t i) const noexcept;

  class Iterator {
   public:
    Field operator*() const noexcept { return (*headers_)[index_]; }
    Iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class Headers;
    Iterator(const Headers* headers, std::size_t index) : headers_(headers), index_(index) {}
    const Headers* headers_;
    std::size_t index_;
  };
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, entries_.size()}; }

 private:
  struct Entry {
    std::uint32_t offset;  // name, then value, back to back in bytes_
    std::uint32_t name_size;
    std::uint32_t value_size;
  };

  std::vector<char, WipingAllocator<char>> bytes_;
  std::vector<Entry> entries_;
};

// The first value of `name` when it is usable text (is_text_value in
// http/syntax.hpp); nothing when the header is missing or its first value is
// not text (later values are never read).
std::optional<std::string_view> first_text_value(const Headers& headers,
                                                 std::string_view name) noexcept;

}  // namespace vlq::http
