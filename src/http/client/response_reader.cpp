/*
 * Parses an HTTP/1.x response from byte views handed in by the caller, who keeps whatever a step
 * did not use and passes it again with more bytes. read_head takes whole lines only, reads a
 * status line itself and hands every line to the head builder; interim heads are skipped until a
 * final one, after which frame_body settles keep-alive and the body framing. read_body then
 * returns slices of the body as the framing allows, chunked bodies through a small state machine.
 * The counters `head_bytes_`, `framing_bytes_` and `remaining_` carry over between calls and bound
 * how much a peer can make the caller hold.
 */
#include "http/client/response_reader.hpp"

#include "base/text.hpp"

#include <charconv>
#include <optional>

namespace vlq::http::detail {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each element of a comma-separated field value, trimmed.
template <class F>
void for_each_element(std::string_view value, F&& f) {
  // An empty value yields one empty element, and "a,,b" yields "a", "" and "b"; callers skip or
  // refuse empty ones themselves.
  for (;;) {
    const auto comma = value.find(',');
    f(trim_blanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool has_token(const std::vector<ResponseHeader>& headers, std::string_view name,
               std::string_view token) {
  // Every field of that name counts, so "Connection: keep-alive" followed by "Connection: Close"
  // still finds "close".
  bool found = false;
  for (const ResponseHeader& h : headers) {
    if (!iequals(h.name, name)) continue;
    for_each_element(h.value, [&](std::string_view e) { found = found || iequals(e, token); });
  }
  return found;
}

// "HTTP/1." and a digit, a space, three digits, then nothing or a space.
std::optional<std::uint16_t> status_of(std::string_view line, int& minor_version) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  // "HTTP/1.1 200" is exactly 12 bytes; a reason phrase, if any, must follow a single space. The
  // first status digit may not be 0, so the status lies between 100 and 999. For "HTTP/1.0 204 No
  // Content": minor 0, status 204.
  if (line.size() < 12 || !line.starts_with(kPrefix)) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(line[7]) || line[8] != ' ') return std::nullopt;
  if (!digit(line[9]) || !digit(line[10]) || !digit(line[11])) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (line[9] == '0') return std::nullopt;
  minor_version = line[7] - '0';
  return static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 +
                                    (line[11] - '0'));
}

// The line before the first LF, without the CR before it; nothing when no
// LF has arrived yet.
std::optional<std::string_view> next_line(std::string_view bytes, std::size_t& used) {
  const auto lf = bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  // `used` counts the LF and any CR before it, so the caller moves past the whole line.
  used = lf + 1;
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ResponseReader::HeadStep ResponseReader::read_head(std::string_view bytes) {
  HeadStep step;
  for (;;) {
    const std::string_view rest = bytes.substr(step.used);
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // `head_bytes_` carries over between calls, so a head sent in many small reads is bounded as
      // a whole; an unfinished line is counted here but not used.
      step.kind = head_bytes_ + rest.size() > kHeadLimit ? HeadStep::Kind::too_large
                                                         : HeadStep::Kind::need_more;
      return step;
    }
    // The line keeps its CR and LF for the builder, which sees every line, the status line
    // included.
    const std::string_view line = rest.substr(0, lf + 1);
    step.used += line.size();
    head_bytes_ += line.size();
    if (status_line_next_) {
      std::string_view text = line.substr(0, lf);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      auto status = status_of(text, minor_version_);
      if (!status) {
        step.kind = HeadStep::Kind::invalid;
        return step;
      }
      status_ = *status;
      status_line_next_ = false;
    }
    switch (builder_.add_line(line)) {
      case HeadBuilder::Step::more:
        continue;
      case HeadBuilder::Step::too_large:
        step.kind = HeadStep::Kind::too_large;
        return step;
      case HeadBuilder::Step::invalid:
        step.kind = HeadStep::Kind::invalid;
        return step;
      case HeadBuilder::Step::head_end:
        break;
    }
    // A head that does not finish as final makes the next line a new status line, read in this
    // same loop if its bytes are already here.
    if (!builder_.finish_head(status_)) {
      status_line_next_ = true;  // an interim head; the next one follows
      continue;
    }
    head_ = builder_.take();
    // A head whose Content-Length values disagree or do not parse ends here as invalid.
    step.kind = frame_body() ? HeadStep::Kind::done : HeadStep::Kind::invalid;
    return step;
  }
}

bool ResponseReader::frame_body() {
  const auto& headers = head_.headers;
  // HTTP/1.1 stays open unless "close" is named; HTTP/1.0 only when "keep-alive" is named.
  keep_alive_ = minor_version_ >= 1 ? !has_token(headers, "connection", "close")
                                    : has_token(headers, "connection", "keep-alive");
  if (status_ == 101) keep_alive_ = false;  // the connection is no longer HTTP
  // A transfer coding beside a content-length may be an attempt at
  // response splitting (RFC 9112, 6.3), and HTTP/1.0 has no transfer
  // codings at all (6.1): the body is read by the coding, and the
  // connection carries nothing more.
  if (has_response_header(headers, "transfer-encoding") &&
      (minor_version_ == 0 || has_response_header(headers, "content-length"))) {
    keep_alive_ = false;
  }
  // These carry no body whatever their fields say; keep-alive has already been settled above.
  if (head_request_ || status_ < 200 || status_ == 204 || status_ == 304) {
    framing_ = Framing::none;
    return true;
  }
  std::optional<std::string_view> last_coding;
  // The last non-empty coding of all the fields decides: "gzip, chunked" is read as chunked,
  // "chunked, gzip" until the connection closes.
  for (const ResponseHeader& h : headers) {
    if (iequals(h.name, "transfer-encoding")) {
      for_each_element(h.value, [&](std::string_view e) {
        if (!e.empty()) last_coding = e;
      });
    }
  }
  if (last_coding) {
    framing_ = iequals(*last_coding, "chunked") ? Framing::chunked : Framing::until_close;
    return true;
  }
  std::optional<std::uint64_t> length;
  bool valid = true;
  for (const ResponseHeader& h : headers) {
    if (!iequals(h.name, "content-length")) continue;
    // Repeats must agree: "5, 5" gives 5, while "5, 6", an empty element, a sign, or a value past
    // 64 bits makes the head invalid.
    for_each_element(h.value, [&](std::string_view e) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), n);
      if (e.empty() || ec != std::errc() || end != e.data() + e.size() ||
          (length && *length != n)) {
        valid = false;
      }
      length = n;
    });
  }
  if (!valid) return false;
  if (length) {
    framing_ = Framing::length;
    remaining_ = *length;
  } else {
    // Neither field: the body runs until the peer closes.
    framing_ = Framing::until_close;
  }
  return true;
}

ResponseReader::BodyStep ResponseReader::read_body(std::string_view bytes) {
  BodyStep step;
  switch (framing_) {
    case Framing::none:
      step.kind = BodyStep::Kind::end;
      return step;
    case Framing::length:
      // `remaining_` counts down across calls; bytes beyond the length are never used here.
      if (remaining_ == 0) {
        step.kind = BodyStep::Kind::end;
        return step;
      }
      // Nothing here to take: the default step is returned, using no bytes.
      if (bytes.empty()) return step;
      // With 10 bytes remaining and 4 at hand, 4 are used and 6 remain.
      step.used = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining_));
      remaining_ -= step.used;
      step.kind = BodyStep::Kind::data;
      step.data = bytes.substr(0, step.used);
      return step;
    case Framing::until_close:
      // Every byte is body; the end is the connection's close, which this function does not see.
      if (bytes.empty()) return step;
      step.used = bytes.size();
      step.kind = BodyStep::Kind::data;
      step.data = bytes;
      return step;
    case Framing::chunked:
      return read_chunked(bytes);
  }
  return step;
}

ResponseReader::BodyStep ResponseReader::read_chunked(std::string_view bytes) {
  BodyStep step;
  auto stop = [&](BodyStep::Kind kind) {
    step.kind = kind;
    return step;
  };
  for (;;) {
    const std::string_view rest = bytes.substr(step.used);
    switch (chunk_) {
      case Chunk::size_line:
      case Chunk::trailers: {
        // A line is used only once it is complete; an unfinished one stays
        // with the caller, bounded by the head's limit.
        std::size_t used = 0;
        const auto line = next_line(rest, used);
        if (!line) {
          // An unfinished size or trailer line is refused once it alone would pass the head's
          // limit, so a peer cannot make the caller buffer without end.
          return stop(framing_bytes_ + rest.size() > kHeadLimit ? BodyStep::Kind::invalid
                                                                : BodyStep::Kind::need_more);
        }
        framing_bytes_ += used;
        if (framing_bytes_ > kHeadLimit) return stop(BodyStep::Kind::invalid);
        step.used += used;
        if (chunk_ == Chunk::trailers) {
          if (line->empty()) {
            chunk_ = Chunk::done;
            return stop(BodyStep::Kind::end);
          }
          continue;  // trailer fields are dropped
        }
        // chunk-size [ chunk-ext ]: hex digits, then blanks or extensions.
        std::uint64_t size = 0;
        const char* begin = line->data();
        const char* end = begin + line->size();
        // "1a;name=x" gives 26; a size past 64 bits fails here and is refused.
        auto [after, ec] = std::from_chars(begin, end, size, 16);
        if (after == begin || ec != std::errc()) return stop(BodyStep::Kind::invalid);
        // Whatever follows ';' or a blank is not examined.
        if (after != end && *after != ';' && *after != ' ' && *after != '\t') {
          return stop(BodyStep::Kind::invalid);
        }
        remaining_ = size;
        chunk_ = size == 0 ? Chunk::trailers : Chunk::data;
        // The count restarts after each non-zero size line, so the limit bounds each size line by
        // itself, and the last one together with all trailers.
        if (size != 0) framing_bytes_ = 0;
        continue;
      }
      case Chunk::data: {
        if (rest.empty()) return stop(BodyStep::Kind::need_more);
        // One slice of one chunk per call, even when more bytes follow, so the caller calls again
        // for the rest.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), remaining_));
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = Chunk::data_end;
        step.data = rest.substr(0, n);
        step.used += n;
        return stop(BodyStep::Kind::data);
      }
      case Chunk::data_end: {
        if (rest.empty()) return stop(BodyStep::Kind::need_more);
        // A bare LF ends the chunk as well as CRLF; a lone CR waits for the next byte.
        if (rest[0] == '\n') {
          step.used += 1;
        } else if (rest[0] != '\r') {
          return stop(BodyStep::Kind::invalid);
        } else if (rest.size() < 2) {
          return stop(BodyStep::Kind::need_more);
        } else if (rest[1] != '\n') {
          return stop(BodyStep::Kind::invalid);
        } else {
          step.used += 2;
        }
        chunk_ = Chunk::size_line;
        continue;
      }
      case Chunk::done:
        // Once the last chunk and its trailers are read, every later call reports the end again.
        return stop(BodyStep::Kind::end);
    }
  }
}

}  // namespace vlq::http::detail
