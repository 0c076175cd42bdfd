/*
 * Fuzzes the JSON member scan against the full reader. A seeded generator builds random texts and
 * damages about half of them by one byte, and each text goes to both parse_json_value and
 * scan_json_member. The two must accept and reject the same texts, and for accepted objects the
 * scanned "model" member must equal the one the parsed value's find returns. TextMaker's calls
 * share one random engine, so the sequence of texts depends on the seed and on the order of calls.
 */
#include "records/json_read.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vlq {
namespace {

// Random JSON texts, mostly well-formed: long strings with escapes and
// characters of every UTF-8 length (so that they cross the scan's blocks),
// numbers of every form, nested containers, members called "model".
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : rng_(seed) {}

  std::string value(int depth) {
    // Past depth 4 only cases 0 to 3 can come up, so nesting stops there; otherwise cases 4 and 5
    // give objects and case 6 an array. For example, at depth 5 pick(4) yields 0 to 3, and only
    // scalars follow.
    switch (pick(depth > 4 ? 4 : 7)) {
      case 0:
        return string();
      case 1:
        return number();
      case 2:
        return pick(2) ? "true" : "null";
      case 3:
        return "false";
      case 4:
      case 5:
        return object(depth + 1);
      default:
        return array(depth + 1);
    }
  }

  std::string object(int depth) {
    std::string out(1, '{');
    out += blanks();
    const int members = pick(5);
    for (int i = 0; i < members; ++i) {
      if (i != 0) {
        out += ',';
        out += blanks();
      }
      const int kind = pick(6);
      out += kind == 0 ? "\"model\"" : kind == 1 ? "\"mod\\u0065l\"" : string();
      out += blanks() + ":" + blanks() + value(depth) + blanks();
    }
    return out + "}";
  }

  std::string array(int depth) {
    std::string out(1, '[');
    out += blanks();
    const int elements = pick(5);
    for (int i = 0; i < elements; ++i) {
      if (i != 0) {
        out += ',';
        out += blanks();
      }
      out += value(depth) + blanks();
    }
    return out + "]";
  }

  // One byte changed, added or taken out, or nothing.
  void damage(std::string& text) {
    // Half the texts are left whole so that many stay valid.
    if (text.empty() || pick(2) == 0) return;
    const std::size_t at = rng_() % text.size();
    static const char kBytes[] = "\"\\{}[],:0-e.u \x01\x7f\x80\xc3\xe2\xed\xf4\xff";
    // Subtracting one keeps the terminating NUL out of the choices.
    const char byte = kBytes[pick(sizeof kBytes - 1)];
    switch (pick(3)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      default:
        text.erase(at, 1);
        break;
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string blanks() {
    static const char* kBlanks[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    return kBlanks[pick(7)];
  }

  std::string string() {
    static const char* kPieces[] = {"a",        "model",        " ",
                                    "\\n",      "\\\"",         "\\\\",
                                    "\\/",      "\\u00e9",      "\\ud83d\\ude00",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                    "\\u0000"};
    std::string out = "\"";
    // One string in four takes up to 299 pieces, the others up to 11.
    const int length = pick(4) == 0 ? pick(300) : pick(12);
    for (int i = 0; i < length; ++i) out += kPieces[pick(13)];
    return out + "\"";
  }

  std::string number() {
    static const char* kNumbers[] = {
        "0",       "-0",      "12",   "-9223372036854775809",
        "1.5",     "1e10",    "2E-5", "1e400",
        "-1e-400", "3.25e+2", "0.1",  "123456789012345678901234567890"};
    return kNumbers[pick(12)];
  }

  std::mt19937 rng_;
};

// The scan and the reader decide every text alike, and the member the
// scan builds is the one the parsed value holds (its last occurrence).
TEST(JsonScan, DecidesRandomTextsAsTheReaderDoes) {
  TextMaker maker(2024);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every third round the top level may be a scalar or an array, which exercises the is_object
    // verdict; other rounds always give an object.
    std::string text = round % 3 == 0 ? maker.value(0) : maker.object(1);
    maker.damage(text);
    const auto parsed = parse_json_value(text);
    const auto scanned = scan_json_member(text, "model");
    ASSERT_EQ(scanned.has_value(), parsed.has_value()) << "round " << round << ": " << text;
    if (!parsed) continue;
    ++accepted;
    ASSERT_EQ(scanned->is_object, parsed->is_object()) << text;
    const JsonValue* member = parsed->is_object() ? parsed->find("model") : nullptr;
    ASSERT_EQ(scanned->value.has_value(), member != nullptr) << text;
    if (member != nullptr) {
      EXPECT_TRUE(*scanned->value == *member) << text;
    }
  }
  // Both verdicts were seen often.
  EXPECT_GT(accepted, 5000);
  // With 20000 rounds, this means between 25% and 95% of the texts must be accepted.
  EXPECT_LT(accepted, 19000);
}

}  // namespace
}  // namespace vlq
