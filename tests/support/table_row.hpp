#pragma once
// The row of a table-driven test: a name that every failing assertion
// prints, an input and what the code under test should give for it.

namespace vlq::test {

template <class Input, class Expected>
struct Row {
  const char* name;
  Input input;
  Expected expected;
};

}  // namespace vlq::test
