/*
 * Checks the Headers container through its public calls. add lowercases names, first and count
 * find names without regard to case, and set replaces every field of a name. erase reports how
 * many fields it removed, and iteration and indexing keep the order fields were added in.
 * first_text_value is shown to judge only the first value of a name. The last test adds 100 fields
 * of varying size, so the storage must grow, then reads each one back.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace vlq::http {
namespace {

TEST(Headers, NamesAreLowerCasedAndFoundWithoutRegardToCase) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("X-Token", "b");
  EXPECT_EQ(h[0].name, "content-type");
  EXPECT_EQ(h.first("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.first("x-token"), "b");
  EXPECT_FALSE(h.first("missing").has_value());
}

TEST(Headers, FirstOfRepeatedFieldWinsAndOrderIsKept) {
  Headers h;
  h.add("host", "one");
  h.add("accept", "x");
  h.add("Host", "two");
  EXPECT_EQ(h.first("host"), "one");
  EXPECT_EQ(h.count("host"), 2u);
  std::vector<std::string> names;
  for (auto f : h) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "accept", "host"}));
}

TEST(Headers, SetReplacesEveryValueOfTheName) {
  Headers h;
  h.add("cache-control", "public");
  h.add("Cache-Control", "max-age=5");
  h.add("etag", "x");
  h.set("cache-control", "no-store");
  EXPECT_EQ(h.count("cache-control"), 1u);
  EXPECT_EQ(h.first("cache-control"), "no-store");
  EXPECT_EQ(h.first("etag"), "x");
  EXPECT_EQ(h.erase("etag"), 1u);
  EXPECT_EQ(h.size(), 1u);
}

TEST(Headers, FirstTextValueIgnoresLaterValues) {
  Headers h;
  // The first value holds a control byte, so no value is returned even though a later one is plain
  // text.
  h.add("x", "bad\x01");
  h.add("x", "good");
  EXPECT_FALSE(first_text_value(h, "x").has_value());
  Headers g;
  g.add("x", "good");
  g.add("x", "bad\x01");
  EXPECT_EQ(first_text_value(g, "x"), "good");
}

// Fields of every size, the empty value included, read back as added
// however often the storage had to grow on the way.
TEST(Headers, FieldsKeepTheirBytesWhileStorageGrows) {
  Headers h;
  std::vector<std::pair<std::string, std::string>> added;
  for (int i = 0; i < 100; ++i) {
    std::string name = "X-Field-" + std::to_string(i);
    // (i * 37) % 1000 gives lengths 0, 37, 74 and so on, so i = 0 adds the empty value and i = 27
    // a value of 999 bytes.
    std::string value(static_cast<std::size_t>((i * 37) % 1000), static_cast<char>('a' + i % 26));
    h.add(name, value);
    added.emplace_back(std::move(name), std::move(value));
  }
  ASSERT_EQ(h.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(h[i].name, "x-field-" + std::to_string(i)) << i;
    EXPECT_EQ(h[i].value, added[i].second) << i;
  }
}

}  // namespace
}  // namespace vlq::http
