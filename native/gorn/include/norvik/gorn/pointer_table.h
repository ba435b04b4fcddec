#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace norvik::gorn {

class Object;

// Node -> V: open addressing with linear probing in one array, so that an entry costs
// no allocation of its own. Entries are never removed.
template <typename V>
class PointerTable {
 public:
  // The entry of `node`, or null.
  const V* find(const Object* node) const {
    if (slots_.empty()) return nullptr;
    const auto& s = slots_[slot(node)];
    return s.first == node ? &s.second : nullptr;
  }
  // The entry of `node`, made with V() when new.
  V& operator[](const Object* node) {
    if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
    auto& s = slots_[slot(node)];
    if (s.first == nullptr) {
      s.first = node;
      ++size_;
    }
    return s.second;
  }
  void add(const Object* node, V value) { (*this)[node] = std::move(value); }
  // Room for n entries without growing (filled to half at most).
  void reserve(size_t n) {
    size_t want = 16;
    int bits = 4;
    while (want < 2 * n) {
      want *= 2;
      ++bits;
    }
    if (want <= slots_.size()) return;
    std::vector<std::pair<const Object*, V>> old(want);
    old.swap(slots_);
    shift_ = 64 - bits;
    for (auto& [node, value] : old)
      if (node != nullptr) {
        auto& s = slots_[slot(node)];
        s.first = node;
        s.second = std::move(value);
      }
  }

 private:
  // Where `node` is or would go. Fibonacci hashing: the high bits of the product mix
  // every bit of the address (its low bits alone would follow the allocator's strides
  // and make long probe runs).
  size_t slot(const Object* node) const {
    const size_t mask = slots_.size() - 1;
    auto i = static_cast<size_t>((reinterpret_cast<uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].first != nullptr && slots_[i].first != node) i = (i + 1) & mask;
    return i;
  }

  std::vector<std::pair<const Object*, V>> slots_;  // a power of two of them, or none
  int shift_ = 64;  // 64 - log2(slot count)
  size_t size_ = 0;
};

}  // namespace norvik::gorn
