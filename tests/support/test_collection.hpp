#pragma once
// A keyring collection of a test's own, in the throwaway keyring of
// scripts/test-session.sh, that the test may lock and unlock again.
//
// The collection is made with a master password only this object knows,
// through GNOME Keyring's interface for creating and unlocking a collection
// with a given password, so that unlocking needs no prompt. Locking it
// touches no other collection: tests running beside it in the same keyring
// keep their unlocked default collection. The collection is deleted, with
// every item in it, when the object goes.
//
// Items are written over D-Bus as another client of the Secret Service
// would write the connector's items (label, attributes "entry" and
// "xdg:schema"), so that nothing here relies on the code under test.
// Use it on one thread.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace vlq::test {

class TestCollection {
 public:
  TestCollection();
  ~TestCollection();
  TestCollection(const TestCollection&) = delete;
  TestCollection& operator=(const TestCollection&) = delete;

  // Whether the collection was made, or why not; nothing below works
  // without it.
  ::testing::AssertionResult made() const;

  // Adds an item for `entry_id` to this collection; a second call with the
  // same id adds a second item.
  ::testing::AssertionResult store(std::string_view entry_id, std::string_view label,
                                   std::string_view payload);
  ::testing::AssertionResult lock();
  ::testing::AssertionResult unlock();

  // The connector's items for `entry_id` in the whole keyring, locked ones
  // included; -1 when the search fails.
  int count_items(std::string_view entry_id);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vlq::test
