#pragma once
// Runs one read through any of the three entry points, so that a table
// can state what each of them accepts.

#include "records/json_read.hpp"

#include <ostream>
#include <string_view>

namespace vlq {

enum class Entry { text, tracked, value };

inline std::ostream& operator<<(std::ostream& os, Entry e) {
  return os << (e == Entry::text ? "text" : e == Entry::tracked ? "tracked" : "value");
}

constexpr Entry kAllEntries[] = {Entry::text, Entry::tracked, Entry::value};

template <class T>
Result<T, ReadError> read_via(Entry entry, std::string_view text) {
  switch (entry) {
    case Entry::text:
      return read_json_text<T>(text);
    case Entry::tracked:
      return read_json_text_tracked<T>(text);
    case Entry::value:
      break;
  }
  auto parsed = parse_json_value(text);
  if (!parsed) return Result<T, ReadError>(boost::system::in_place_error, parsed.error());
  return read_json_value<T>(std::move(*parsed));
}

}  // namespace vlq
