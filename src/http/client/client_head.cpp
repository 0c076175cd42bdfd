#include "http/client/client_head.hpp"

#include "base/text.hpp"
#include "http/syntax.hpp"

#include <utility>

namespace vlq::http::detail {
namespace {

// A recipient may replace a CR, LF or NUL inside a value with a space
// rather than refuse the message; other control bytes go the same way so
// that nothing relayed can end a line early. Blanks at either end (those
// just made included) are not part of the value.
bool blank_when_cleaned(char c) {
  return c == ' ' || c == '\t' || !is_field_value_char(c);
}

}  // namespace

void HeadBuilder::append_clean(std::string_view raw) {
  while (!raw.empty() && blank_when_cleaned(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank_when_cleaned(raw.back())) raw.remove_suffix(1);
  for (char c : raw) bytes_.push_back(is_field_value_char(c) ? c : ' ');
}

HeadBuilder::Step HeadBuilder::add_line(std::string_view line) {
  seen_ += line.size();
  if (seen_ > kHeadLimit) return Step::too_large;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return Step::head_end;
  if (status_line_next_) {
    status_line_next_ = false;
    return Step::more;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation: one space stands for the fold. The
    // value it continues is the last thing written.
    if (!fields_.empty()) {
      Field& last = fields_.back();
      const std::size_t before = bytes_.size();
      if (last.value_size != 0) bytes_.push_back(' ');
      const std::size_t joined = bytes_.size();
      append_clean(line);
      if (bytes_.size() == joined) bytes_.resize(before);  // nothing was added
      last.value_size = static_cast<std::uint32_t>(bytes_.size() - last.at - last.name_size);
    }
    return Step::more;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Step::invalid;
  Field field{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(colon), 0};
  if (bytes_.empty()) bytes_.reserve(1024);
  bytes_.insert(bytes_.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon));
  append_clean(line.substr(colon + 1));
  field.value_size = static_cast<std::uint32_t>(bytes_.size() - field.at - field.name_size);
  fields_.push_back(field);
  return Step::more;
}

bool HeadBuilder::finish_head(long status) {
  status_line_next_ = true;
  if (status >= 100 && status < 200 && status != 101) {
    // An interim answer; the final head follows.
    bytes_.clear();
    fields_.clear();
    return false;
  }
  status_ = static_cast<std::uint16_t>(status);
  return true;
}

ResponseHead HeadBuilder::take() {
  ResponseHead head;
  head.status = status_;
  head.bytes = std::move(bytes_);
  head.headers.reserve(fields_.size());
  const char* base = head.bytes.data();
  for (const Field& f : fields_) {
    head.headers.push_back({std::string_view(base + f.at, f.name_size),
                            std::string_view(base + f.at + f.name_size, f.value_size)});
  }
  fields_.clear();
  return head;
}

}  // namespace vlq::http::detail
