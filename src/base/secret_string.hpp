#pragma once
// SecretString holds a secret (a key, a token, a request body that carries
// one). Its storage is wiped over the whole capacity whenever it is released
// or outgrown, it is move-only, it has no stream operator or formatter, and
// it compares in constant time. The value is reached only through the
// explicit accessor view().

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vlq {

// Overwrites n bytes at p with zeros in a way the compiler cannot remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Compares two byte strings in constant time for a given length: lengths
// first, then every byte without early exit.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// A std::allocator that wipes every block before giving it back.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view value);
  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  // An explicit deep copy, for the few places that must keep two.
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  const char* data() const noexcept { return bytes_.data(); }
  char* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void append(std::string_view s);
  void push_back(char c) { bytes_.push_back(c); }
  // Grows with zero bytes or shrinks, wiping what is cut off.
  void resize(std::size_t n);
  // Wipes the content and empties the string; the capacity stays.
  void clear() noexcept;

  // Constant time in the content for equal lengths.
  bool equals(std::string_view other) const noexcept { return constant_time_equal(view(), other); }
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.equals(b.view());
  }

 private:
  // A vector rather than std::string: no small-string buffer inside the
  // object that a move would leave behind unwiped.
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace vlq
