#include "http/headers.hpp"

#include "base/text.hpp"
#include "http/syntax.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vlq::http {

namespace {

// Room for the fields of a usual request or answer head.
constexpr std::size_t kFirstBytes = 512;
constexpr std::size_t kFirstEntries = 16;

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  // Offsets are 32-bit; a request head is limited far below that, and a
  // response built by the program cannot come near it.
  if (bytes_.size() + name.size() + value.size() > UINT32_MAX) {
    throw std::length_error("header storage exceeds 4 GiB");
  }
  const auto offset = static_cast<std::uint32_t>(bytes_.size());
  // Storage grows by doubling: every growth copies and wipes what was held.
  const std::size_t needed = bytes_.size() + name.size() + value.size();
  if (needed > bytes_.capacity()) {
    bytes_.reserve(std::max({needed, 2 * bytes_.capacity(), kFirstBytes}));
  }
  if (entries_.empty()) entries_.reserve(kFirstEntries);
  bytes_.resize(needed);
  char* out = bytes_.data() + offset;
  for (char c : name) *out++ = ascii_lower(c);
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  entries_.push_back(
      {offset, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())});
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

std::size_t Headers::erase(std::string_view name) {
  // The bytes of removed fields stay in storage until it is released; only
  // responses erase, a few fields each.
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) {
    return iequals({bytes_.data() + e.offset, e.name_size}, name);
  });
  return before - entries_.size();
}

void Headers::clear() noexcept {
  secure_wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
  entries_.clear();
}

std::optional<std::string_view> Headers::first(std::string_view name) const noexcept {
  for (const Entry& e : entries_) {
    if (iequals({bytes_.data() + e.offset, e.name_size}, name)) {
      return std::string_view(bytes_.data() + e.offset + e.name_size, e.value_size);
    }
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const noexcept {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return iequals({bytes_.data() + e.offset, e.name_size}, name);
      }));
}

Headers::Field Headers::operator[](std::size_t i) const noexcept {
  const Entry& e = entries_[i];
  return {{bytes_.data() + e.offset, e.name_size},
          {bytes_.data() + e.offset + e.name_size, e.value_size}};
}

std::optional<std::string_view> first_text_value(const Headers& headers,
                                                 std::string_view name) noexcept {
  auto value = headers.first(name);
  if (!value || !is_text_value(*value)) return std::nullopt;
  return value;
}

}  // namespace vlq::http
