/*
 * Replaces the global allocation functions so that, while a scan is armed, each freed block is
 * searched for the marker bytes before free() releases it, and matches are counted in a shared
 * atomic. The constructor publishes the marker's length and then its pointer with release order;
 * scan_block reads the pointer with acquire order, so a non-null pointer guarantees the matching
 * length is already visible.
 */
#include "support/freed_memory.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vlq::test {
namespace {

std::atomic<const char*> armed_marker{nullptr};
std::atomic<std::size_t> marker_size{0};
std::atomic<int> marker_hits{0};

// Runs inside operator delete: it must not allocate.
void scan_block(const void* block, std::size_t size) noexcept {
  const char* marker = armed_marker.load(std::memory_order_acquire);
  if (marker == nullptr || block == nullptr) return;
  if (::memmem(block, size, marker, marker_size.load(std::memory_order_relaxed)) != nullptr) {
    marker_hits.fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocate_block(std::size_t size, const std::nothrow_t&) noexcept {
  // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
  // pointer.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_block(std::size_t size) {
  void* block = allocate_block(size, std::nothrow);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void free_block(void* block, std::size_t size) noexcept {
  scan_block(block, size);
  std::free(block);
}

void free_block(void* block) noexcept {
  // Unsized deletes scan the whole usable size, which can exceed the requested size, so bytes past
  // the object's end are searched too.
  if (block != nullptr) free_block(block, ::malloc_usable_size(block));
}

}  // namespace

FreedMemoryScan::FreedMemoryScan(std::string_view marker) {
  if (marker.empty()) throw std::logic_error("an empty marker matches every block");
  // Only one marker pointer exists, so a second scan would replace the first's marker and reset
  // its count.
  if (armed_marker.load() != nullptr) throw std::logic_error("one FreedMemoryScan at a time");
  marker_hits.store(0);
  marker_size.store(marker.size());
  armed_marker.store(marker.data(), std::memory_order_release);
}

FreedMemoryScan::~FreedMemoryScan() {
  // Clearing the pointer disarms the scan on every thread; marker_size and marker_hits keep their
  // last values until the next scan.
  armed_marker.store(nullptr, std::memory_order_release);
}

int FreedMemoryScan::hits() const noexcept {
  return marker_hits.load();
}

}  // namespace vlq::test

// Every plain and nothrow form, so that new and delete always meet as malloc
// and free, also where a sanitizer's runtime supplies the forms left out; the
// aligned forms are left alone, since they pair only with each other.
void* operator new(std::size_t size) {
  return vlq::test::allocate_block(size);
}
void* operator new[](std::size_t size) {
  return vlq::test::allocate_block(size);
}
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return vlq::test::allocate_block(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return vlq::test::allocate_block(size, tag);
}
void operator delete(void* block) noexcept {
  vlq::test::free_block(block);
}
void operator delete[](void* block) noexcept {
  vlq::test::free_block(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  vlq::test::free_block(block, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
  vlq::test::free_block(block, size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  vlq::test::free_block(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  vlq::test::free_block(block);
}
