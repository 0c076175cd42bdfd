// Feeds arbitrary bytes, split at line feeds, to the response-head builder
// as libcurl would hand over header lines. Whatever comes in, a completed
// head must be safe to relay: token names, values without control bytes
// (tab aside) and without blanks at either end.
#include "http/client/client_head.hpp"

#include <cstdlib>
#include <string_view>

namespace {

bool is_token_byte(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

void check(const vlq::http::detail::ResponseHead& head) {
  for (const auto& field : head.headers) {
    if (field.name.empty()) std::abort();
    for (unsigned char c : field.name) {
      if (!is_token_byte(c)) std::abort();
    }
    for (unsigned char c : field.value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
    }
    if (!field.value.empty()) {
      const char first = field.value.front();
      const char last = field.value.back();
      if (first == ' ' || first == '\t' || last == ' ' || last == '\t') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using vlq::http::detail::HeadBuilder;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HeadBuilder builder;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line =
        input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    const HeadBuilder::Step step = builder.add_line(line);
    if (step == HeadBuilder::Step::head_end) {
      // The input's own length picks interim or final heads.
      const long status = (input.size() % 3 == 0) ? 100 : 200;
      if (builder.finish_head(status)) {
        check(builder.take());
        return 0;
      }
    } else if (step != HeadBuilder::Step::more) {
      return 0;
    }
  }
  return 0;
}
