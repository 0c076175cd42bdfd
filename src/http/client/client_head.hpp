#pragma once
// The response head as libcurl hands it over, one line at a time, turned
// into a status and the list of fields. Internal to src/http; pure, no I/O.

#include "http/client/client.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vlq::http::detail {

// The most a response head (status line, fields, interim answers) may take.
inline constexpr std::size_t kHeadLimit = 256 * 1024;

// The headers point into `bytes`: a vector keeps its block when moved.
struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<char> bytes;
  std::vector<ResponseHeader> headers;
};

// Collects the header lines libcurl hands over into the final head: status
// lines are skipped, 1xx interim heads are discarded, folded lines are
// joined with one space, values lose their surrounding blanks. What it
// gives is safe to relay: every name is an HTTP token, and a CR, NUL or
// other control byte (tab aside) inside a value becomes a space. The
// fields are written one after the other into one block.
class HeadBuilder {
 public:
  enum class Step : std::uint8_t {
    more,
    head_end,   // the blank line: call finish_head()
    too_large,  // more than kHeadLimit bytes
    invalid,    // a field line whose name is not a token
  };
  // One line as libcurl gives it (with its line end).
  Step add_line(std::string_view line);
  // After head_end, with the status of that head: true when it is the final
  // head, false for an interim (1xx) one, which is discarded.
  bool finish_head(long status);
  ResponseHead take();

 private:
  struct Field {
    std::uint32_t at;  // the name, then the value, in bytes_
    std::uint32_t name_size;
    std::uint32_t value_size;
  };
  void append_clean(std::string_view raw);

  std::uint16_t status_ = 0;
  std::vector<char> bytes_;
  std::vector<Field> fields_;
  std::size_t seen_ = 0;  // bytes of head lines so far
  bool status_line_next_ = true;
};

}  // namespace vlq::http::detail
