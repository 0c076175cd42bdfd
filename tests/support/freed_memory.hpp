#pragma once
// FreedMemoryScan: while one lives, every block given back through the
// global operator delete is searched for a marker before it is freed, and
// the blocks that still held it are counted. The tests of wiping use a
// marker secret that appears nowhere else, so a hit is a secret released
// unwiped.
//
// freed_memory.cpp replaces the global operator new and delete (new with
// malloc, delete scanning and then calling free; the unsized deletes scan
// malloc_usable_size bytes). Link it into the one program that checks
// wiping, never into the support library: every test program would then
// take the replacement.
//
// One scan at a time; blocks freed on any thread count while it is armed.

#include <string_view>

namespace vlq::test {

class FreedMemoryScan {
 public:
  // Arms the scan; `marker` must outlive it.
  explicit FreedMemoryScan(std::string_view marker);
  // Disarms it.
  ~FreedMemoryScan();
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

  // Blocks freed since the scan was armed that still held the marker.
  int hits() const noexcept;
};

}  // namespace vlq::test
