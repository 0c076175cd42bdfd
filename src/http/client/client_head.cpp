#include "http/client/client_head.hpp"

#include "http/syntax.hpp"

#include <string>
#include <utility>

namespace vlq::http::detail {
namespace {

// A recipient may replace a CR, LF or NUL inside a value with a space
// rather than refuse the message; other control bytes go the same way so
// that nothing relayed can end a line early. Blanks at either end (those
// just made included) are not part of the value.
std::string clean_value(std::string_view raw) {
  std::string value(raw);
  for (char& c : value) {
    if (!is_field_value_char(c)) c = ' ';
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  value.erase(value.find_last_not_of(" \t") + 1);
  value.erase(0, first);
  return value;
}

}  // namespace

HeadBuilder::Step HeadBuilder::add_line(std::string_view line) {
  bytes_ += line.size();
  if (bytes_ > kHeadLimit) return Step::too_large;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return Step::head_end;
  if (status_line_next_) {
    status_line_next_ = false;
    return Step::more;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation: one space stands for the fold.
    if (!head_.headers.empty()) {
      std::string& value = head_.headers.back().value;
      const std::string more = clean_value(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return Step::more;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Step::invalid;
  head_.headers.push_back(
      ResponseHeader{std::string(line.substr(0, colon)), clean_value(line.substr(colon + 1))});
  return Step::more;
}

bool HeadBuilder::finish_head(long status) {
  status_line_next_ = true;
  if (status >= 100 && status < 200 && status != 101) {
    head_.headers.clear();  // an interim answer; the final head follows
    return false;
  }
  head_.status = static_cast<std::uint16_t>(status);
  return true;
}

}  // namespace vlq::http::detail
