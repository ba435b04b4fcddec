#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace norvik::gorn {

// A sequence whose first N elements live in the object itself and the rest in a vector:
// holding up to N costs no allocation. Elements past the size are kept default-valued.
template <typename T, size_t N>
class InlineVec {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t k) { return k < N ? inline_[k] : spill_[k - N]; }
  const T& operator[](size_t k) const { return k < N ? inline_[k] : spill_[k - N]; }

  void push_back(T value) {
    if (size_ < N)
      inline_[size_] = std::move(value);
    else
      spill_.push_back(std::move(value));
    ++size_;
  }
  void resize(size_t n) {
    for (size_t k = n; k < size_ && k < N; ++k) inline_[k] = T();
    spill_.resize(n > N ? n - N : 0);
    size_ = n;
  }
  void clear() { resize(0); }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  size_t size_ = 0;
};

}  // namespace norvik::gorn
