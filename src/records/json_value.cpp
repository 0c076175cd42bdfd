/*
 * Implements JsonValue's storage: a kind tag, a 32-bit size, a capacity exponent and a union that
 * holds a scalar, up to eight text bytes inline, or a pointer to a heap block of chars, elements
 * or members. Blocks come from std::allocator and are freed with the count they were allocated
 * with, which capacity() recomputes from cap_log_ and size_. Containers built by copying or by
 * array_from and object_from are sized exactly; push_back and set move them to power-of-two
 * capacities through grow. Objects stay sorted by key with no duplicates, and find, set and
 * operator== rely on that.
 */
#include "records/json_value.hpp"

#include "base/secret_string.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace vlq {

namespace {

// Zero elements allocate nothing, so empty containers hold a null pointer, which free_block skips.
template <class T>
T* allocate_block(std::size_t n) {
  return n == 0 ? nullptr : std::allocator<T>().allocate(n);
}

template <class T>
void free_block(T* p, std::size_t n) noexcept {
  if (p != nullptr) std::allocator<T>().deallocate(p, n);
}

// A deep copy of n elements into a block of exactly n.
template <class T>
T* copy_block(const T* from, std::size_t n) {
  T* block = allocate_block<T>(n);
  std::size_t done = 0;
  // If an element copy throws, the copies made so far are destroyed and the block is freed before
  // rethrowing, so a failed copy leaves nothing behind.
  try {
    for (; done < n; ++done) std::construct_at(&block[done], from[done]);
  } catch (...) {
    for (std::size_t i = 0; i < done; ++i) std::destroy_at(&block[i]);
    free_block(block, n);
    throw;
  }
  return block;
}

// Compares keys only, so stable_sort keeps members with equal keys in their text order.
bool member_less(const JsonValue::Member& a, const JsonValue::Member& b) noexcept {
  return key_less(a.name(), b.name());
}

}  // namespace

// Starts as null so that copy_from, which assigns to *this for strings, has nothing to release.
JsonValue::JsonValue(const JsonValue& other) : kind_(Kind::null) {
  p_.u = 0;
  copy_from(other);
}

// Takes the union bits as they are, heap pointer or inline bytes, and leaves the source null so
// its destructor frees nothing.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind_(other.kind_), cap_log_(other.cap_log_), size_(other.size_), p_(other.p_) {
  other.kind_ = Kind::null;
  other.size_ = 0;
  other.p_.u = 0;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copying first and then moving means a copy that throws leaves *this unchanged.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // The self check keeps a self-move from freeing the data it is about to keep.
    release();
    kind_ = other.kind_;
    cap_log_ = other.cap_log_;
    size_ = other.size_;
    p_ = other.p_;
    other.kind_ = Kind::null;
    other.size_ = 0;
    other.p_.u = 0;
  }
  return *this;
}

std::size_t JsonValue::capacity() const noexcept {
  // kExact marks an exactly sized block whose capacity is size_ itself; otherwise, e.g., cap_log_
  // 3 gives 8 slots.
  return cap_log_ == kExact ? size_ : std::size_t{1} << cap_log_;
}

void JsonValue::release() noexcept {
  switch (kind_) {
    case Kind::string:
      // Texts longer than kInline are on the heap; shorter ones sit in small, whose full eight
      // bytes are wiped.
      if (size_ > kInline) {
        secure_wipe(p_.str, size_);
        free_block(p_.str, size_);
      } else {
        secure_wipe(p_.small, kInline);
      }
      break;
    case Kind::array:
      for (std::uint32_t i = 0; i < size_; ++i) std::destroy_at(&p_.items[i]);
      // capacity() reads cap_log_, so the block must be freed before cap_log_ is reset below, with
      // the same count it was allocated with.
      free_block(p_.items, capacity());
      break;
    case Kind::object:
      for (std::uint32_t i = 0; i < size_; ++i) std::destroy_at(&p_.members[i]);
      free_block(p_.members, capacity());
      break;
    default:
      break;
  }
  // The value is left a valid null, so the destructor can run release again without effect.
  kind_ = Kind::null;
  cap_log_ = kExact;
  size_ = 0;
  p_.u = 0;
}

void JsonValue::copy_from(const JsonValue& other) {
  switch (other.kind_) {
    // string() picks inline or heap storage; the move assignment then releases this value, which
    // the copy constructor left null.
    case Kind::string:
      *this = string(other.as_string());
      return;
    case Kind::array:
      p_.items = copy_block(other.p_.items, other.size_);
      break;
    case Kind::object:
      p_.members = copy_block(other.p_.members, other.size_);
      break;
    default:
      // Null, booleans and numbers copy the union bits directly.
      p_ = other.p_;
      break;
  }
  kind_ = other.kind_;
  // The copy holds exactly size_ elements, so it is marked exact even when the source had spare
  // power-of-two room.
  cap_log_ = kExact;
  size_ = other.size_;
}

JsonValue JsonValue::boolean(bool b) noexcept {
  JsonValue v;
  v.kind_ = Kind::boolean;
  v.p_.b = b;
  return v;
}

JsonValue JsonValue::non_negative(std::uint64_t u) noexcept {
  JsonValue v;
  v.kind_ = Kind::non_negative;
  v.p_.u = u;
  return v;
}

JsonValue JsonValue::negative(std::int64_t n) noexcept {
  JsonValue v;
  v.kind_ = Kind::negative;
  v.p_.i = n;
  return v;
}

JsonValue JsonValue::floating(double d) noexcept {
  JsonValue v;
  v.kind_ = Kind::floating;
  v.p_.d = d;
  return v;
}

JsonValue JsonValue::string(std::string_view s) {
  JsonValue v = string_for_overwrite(s.size());
  // memcpy is skipped for empty input, whose data pointer may be null.
  if (!s.empty()) std::memcpy(v.string_storage(), s.data(), s.size());
  return v;
}

JsonValue JsonValue::string_for_overwrite(std::size_t n) {
  // size_ is 32 bits, so longer texts throw length_error instead of being cut short.
  if (n > UINT32_MAX) throw std::length_error("JSON text too long");
  JsonValue v;
  v.kind_ = Kind::string;
  // Up to kInline bytes use small inside the value; the bytes are left unset for the caller to
  // fill.
  if (n > kInline) v.p_.str = allocate_block<char>(n);
  v.size_ = static_cast<std::uint32_t>(n);
  return v;
}

JsonValue JsonValue::empty_array() noexcept {
  JsonValue v;
  v.kind_ = Kind::array;
  v.p_.items = nullptr;
  return v;
}

JsonValue JsonValue::empty_object() noexcept {
  JsonValue v;
  v.kind_ = Kind::object;
  v.p_.members = nullptr;
  return v;
}

JsonValue JsonValue::array_from(std::span<JsonValue> items) {
  if (items.size() > UINT32_MAX) throw std::length_error("JSON array too long");
  JsonValue v = empty_array();
  // The block has exactly the item count, matching cap_log_ still at kExact from empty_array.
  v.p_.items = allocate_block<JsonValue>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    std::construct_at(&v.p_.items[i], std::move(items[i]));
  v.size_ = static_cast<std::uint32_t>(items.size());
  return v;
}

JsonValue JsonValue::object_from(std::span<Member> members) {
  if (members.size() > UINT32_MAX) throw std::length_error("JSON object too long");
  // Most objects arrive sorted already (our own writers, short answers).
  bool strictly_sorted = true;
  // Equal neighbours fail key_less, so duplicate keys also take the sorting path.
  for (std::size_t i = 1; i < members.size() && strictly_sorted; ++i) {
    strictly_sorted = key_less(members[i - 1].name(), members[i].name());
  }
  std::size_t kept = members.size();
  if (!strictly_sorted) {
    std::stable_sort(members.begin(), members.end(), member_less);
    // Of equal keys the later one in the text wins; the stable sort keeps
    // them in text order, so keep the last of every run.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Example: keys b, a, b sort to a, b, b with the two b members in text order; the first b is
      // skipped, leaving a and the second b.
      if (i + 1 < members.size() && members[i].name() == members[i + 1].name()) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    kept = out;
  }
  JsonValue v = empty_object();
  // Only the kept members are allocated, so a deduplicated object is still exactly sized;
  // moved-from members past kept stay in the caller's span.
  v.p_.members = allocate_block<Member>(kept);
  for (std::size_t i = 0; i < kept; ++i) std::construct_at(&v.p_.members[i], std::move(members[i]));
  v.size_ = static_cast<std::uint32_t>(kept);
  return v;
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  if (kind_ != Kind::object) return nullptr;
  const Member* first = p_.members;
  const Member* last = p_.members + size_;
  // Binary search depends on members staying sorted by key_less with unique names.
  const Member* it = std::lower_bound(
      first, last, key, [](const Member& m, std::string_view k) { return key_less(m.name(), k); });
  if (it != last && it->name() == key) return &it->value;
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) noexcept {
  // Reuses the const search; the pointer it returns points into this non-const object.
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

template <class T>
void JsonValue::grow(T*& block) {
  // Nothing to do while a slot past size_ is free.
  if (size_ < capacity()) return;
  if (size_ == UINT32_MAX) throw std::length_error("JSON container too long");
  // Example: an exactly sized block of 5 members grows to bit_ceil(6) = 8; an empty container goes
  // straight to 4 slots.
  std::size_t new_cap = std::bit_ceil(std::size_t{size_} + 1);
  if (new_cap < 4) new_cap = 4;
  T* fresh = allocate_block<T>(new_cap);
  for (std::uint32_t i = 0; i < size_; ++i) {
    // Each element is moved to the new block and its old copy destroyed; the old block is then
    // freed with its old capacity, before cap_log_ changes.
    std::construct_at(&fresh[i], std::move(block[i]));
    std::destroy_at(&block[i]);
  }
  free_block(block, capacity());
  block = fresh;
  // countr_zero of a power of two is its exponent, e.g. 8 gives 3.
  cap_log_ = static_cast<std::uint8_t>(std::countr_zero(new_cap));
}

JsonValue& JsonValue::set(std::string_view key, JsonValue v) {
  if (kind_ == Kind::null) *this = empty_object();
  if (kind_ != Kind::object) throw std::logic_error("JsonValue::set on a non-object");
  Member* first = p_.members;
  Member* last = p_.members + size_;
  Member* it = std::lower_bound(
      first, last, key, [](const Member& m, std::string_view k) { return key_less(m.name(), k); });
  // A present key keeps its slot and only its value is replaced, so order and size stay the same.
  if (it != last && it->name() == key) {
    it->value = std::move(v);
    return it->value;
  }
  // Kept as an index because grow may move the block and leave it pointing at freed storage.
  std::size_t pos = static_cast<std::size_t>(it - first);
  // The member and its key text are built before grow moves members, so a key that views text
  // stored in this object is copied while still in place.
  Member fresh{string(key), std::move(v)};
  grow(p_.members);
  // Example: members a, c, d and key b give pos 1; slot 3 is default-constructed, move_backward
  // shifts c and d into slots 2 and 3, and b is moved into slot 1.
  std::construct_at(&p_.members[size_]);
  ++size_;
  std::move_backward(p_.members + pos, p_.members + size_ - 1, p_.members + size_);
  p_.members[pos] = std::move(fresh);
  return p_.members[pos].value;
}

JsonValue& JsonValue::push_back(JsonValue v) {
  if (kind_ == Kind::null) *this = empty_array();
  if (kind_ != Kind::array) throw std::logic_error("JsonValue::push_back on a non-array");
  grow(p_.items);
  std::construct_at(&p_.items[size_], std::move(v));
  ++size_;
  return p_.items[size_ - 1];
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
  // Different kinds are never equal, so non_negative 1 differs from floating 1.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::null:
      return true;
    case JsonValue::Kind::boolean:
      return a.p_.b == b.p_.b;
    case JsonValue::Kind::non_negative:
      return a.p_.u == b.p_.u;
    case JsonValue::Kind::negative:
      return a.p_.i == b.p_.i;
    case JsonValue::Kind::floating:
      // Plain double comparison: 0.0 equals -0.0, and NaN equals nothing, not even itself.
      return a.p_.d == b.p_.d;
    case JsonValue::Kind::string:
      return a.as_string() == b.as_string();
    case JsonValue::Kind::array:
      // The four-iterator form also requires equal lengths.
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end());
    case JsonValue::Kind::object:
      // Both objects are sorted, so a pairwise walk compares them regardless of insertion order.
      return std::equal(a.members().begin(), a.members().end(), b.members().begin(),
                        b.members().end(),
                        [](const JsonValue::Member& x, const JsonValue::Member& y) {
                          return x.name() == y.name() && x.value == y.value;
                        });
  }
  return false;
}

}  // namespace vlq
