#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace norvik::gorn {

// A contiguous sequence whose first N elements live in the object itself: holding up to
// N costs no allocation, more move to one heap block (which then holds them all). It
// offers the part of std::vector's interface the library uses; iterators are pointers
// and, as with std::vector, a growth invalidates them. The capacity is never below N.
template <typename T, size_t N>
class SmallVector {
  static_assert(N > 0, "keep at least one element inline");
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move without throwing");

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_t kInline = N;

  SmallVector() noexcept {}
  explicit SmallVector(size_t n) { resize(n); }
  SmallVector(size_t n, const T& value) { assign(n, value); }
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { takeFrom(other); }
  ~SmallVector() { release(); }

  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      takeFrom(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }

  T* data() noexcept { return onHeap() ? heap_ : inlineData(); }
  const T* data() const noexcept { return onHeap() ? heap_ : inlineData(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }
  static constexpr size_t max_size() noexcept { return std::numeric_limits<uint32_t>::max(); }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T& operator[](size_t k) { return data()[k]; }
  const T& operator[](size_t k) const { return data()[k]; }
  T& at(size_t k) {
    if (k >= size_) throw std::out_of_range("SmallVector::at");
    return data()[k];
  }
  const T& at(size_t k) const { return const_cast<SmallVector*>(this)->at(k); }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) reallocate(n);
  }
  void shrink_to_fit() {
    if (onHeap() && cap_ > std::max(size_t(size_), N)) reallocate(size_);
  }

  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  void resize(size_t n) { resizeWith(n, [](T* p) { ::new (static_cast<void*>(p)) T(); }); }
  void resize(size_t n, const T& value) {
    // Copied first: value may name one of our own elements, which growing moves.
    T item(value);
    resizeWith(n, [&item](T* p) { ::new (static_cast<void*>(p)) T(item); });
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) {
      // Made before the move, so that an argument naming one of our own elements stays valid.
      T item(std::forward<Args>(args)...);
      reallocate(grownCapacity(size_ + 1));
      ::new (static_cast<void*>(data() + size_)) T(std::move(item));
    } else {
      ::new (static_cast<void*>(data() + size_)) T(std::forward<Args>(args)...);
    }
    return data()[size_++];
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() {
    --size_;
    std::destroy_at(data() + size_);
  }

  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_t k = static_cast<size_t>(pos - begin());
    emplace_back(std::forward<Args>(args)...);
    std::rotate(begin() + k, end() - 1, end());
    return begin() + k;
  }
  iterator insert(const_iterator pos, const T& value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, T&& value) { return emplace(pos, std::move(value)); }
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t k = static_cast<size_t>(pos - begin());
    const size_t old = size_;
    // Appended first (a range over our own elements is copied before any moves), then
    // rotated into place.
    SmallVector items(first, last);
    reserve(old + items.size());
    for (auto& item : items) emplace_back(std::move(item));
    std::rotate(begin() + k, begin() + old, end());
    return begin() + k;
  }
  iterator insert(const_iterator pos, size_t n, const T& value) {
    const size_t k = static_cast<size_t>(pos - begin());
    const size_t old = size_;
    resize(old + n, value);
    std::rotate(begin() + k, begin() + old, end());
    return begin() + k;
  }
  iterator insert(const_iterator pos, std::initializer_list<T> values) {
    return insert(pos, values.begin(), values.end());
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* f = begin() + (first - begin());
    T* l = begin() + (last - begin());
    if (f != l) {
      T* kept_end = std::move(l, end(), f);
      std::destroy(kept_end, end());
      size_ = static_cast<uint32_t>(kept_end - begin());
    }
    return f;
  }

  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  void assign(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      const size_t n = static_cast<size_t>(std::distance(first, last));
      if (n > cap_) {
        // Built aside, so that a range over our own elements stays valid until copied.
        SmallVector fresh;
        fresh.reallocate(n);
        for (; first != last; ++first) fresh.emplace_back(*first);
        *this = std::move(fresh);
        return;
      }
      // Fits. A range over our own elements (any iterator that refers to elements in place)
      // is copied aside first.
      if constexpr (std::is_lvalue_reference_v<typename std::iterator_traits<It>::reference>) {
        if (n > 0 && inRange(std::addressof(*first))) {
          SmallVector copy(first, last);
          *this = std::move(copy);
          return;
        }
      }
      clear();
      for (; first != last; ++first) ::new (static_cast<void*>(data() + size_++)) T(*first);
    } else {
      clear();
      for (; first != last; ++first) emplace_back(*first);
    }
  }
  void assign(size_t n, const T& value) {
    T item(value);
    clear();
    reserve(n);
    for (size_t k = 0; k < n; ++k) ::new (static_cast<void*>(data() + size_++)) T(item);
  }
  void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

  void swap(SmallVector& other) noexcept {
    SmallVector tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const SmallVector& a, const SmallVector& b) { return !(a == b); }
  friend bool operator<(const SmallVector& a, const SmallVector& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool onHeap() const noexcept { return cap_ > N; }
  T* inlineData() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inlineData() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_)); }
  bool inRange(const void* p) const noexcept {
    // Compared as integers: the pointers may belong to unrelated objects.
    auto a = reinterpret_cast<uintptr_t>(begin()), x = reinterpret_cast<uintptr_t>(p);
    return a <= x && x < reinterpret_cast<uintptr_t>(end());
  }

  size_t grownCapacity(size_t need) const {
    if (need > max_size()) throw std::length_error("SmallVector: too many elements");
    return std::min(std::max(need, size_t(cap_) * 2), max_size());
  }

  // Moves the elements into a block of room n (n >= size, n > N: on the heap; otherwise
  // back inline).
  void reallocate(size_t n) {
    if (n > max_size()) throw std::length_error("SmallVector: too many elements");
    T* old = data();
    const bool was_heap = onHeap();
    if (n > N) {
      T* block = std::allocator<T>().allocate(n);
      std::uninitialized_move(old, old + size_, block);
      std::destroy(old, old + size_);
      if (was_heap) std::allocator<T>().deallocate(old, cap_);
      heap_ = block;
      cap_ = static_cast<uint32_t>(n);
    } else if (was_heap) {
      T* block = old;
      const size_t old_cap = cap_;
      cap_ = N;
      std::uninitialized_move(block, block + size_, inlineData());
      std::destroy(block, block + size_);
      std::allocator<T>().deallocate(block, old_cap);
    }
  }

  template <typename Make>
  void resizeWith(size_t n, Make make) {
    if (n <= size_) {
      std::destroy(begin() + n, end());
      size_ = static_cast<uint32_t>(n);
      return;
    }
    reserve(n);
    while (size_ < n) {
      make(data() + size_);
      ++size_;
    }
  }

  void release() noexcept {
    clear();
    if (onHeap()) std::allocator<T>().deallocate(heap_, cap_);
    cap_ = N;
  }

  // GCC 12 merges the identical bodies of this function for different element types
  // before its bounds check and then reports one type's object as too small for another.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  // Takes other's elements (other's heap block, or moves of its inline ones); other is
  // left empty and inline.
  void takeFrom(SmallVector& other) noexcept {
    if (other.onHeap()) {
      heap_ = other.heap_;
      cap_ = other.cap_;
      size_ = other.size_;
      other.cap_ = N;
      other.size_ = 0;
    } else {
      std::uninitialized_move(other.begin(), other.end(), inlineData());
      size_ = other.size_;
      other.clear();
    }
  }
#pragma GCC diagnostic pop

  uint32_t size_ = 0;
  uint32_t cap_ = N;
  union {
    T* heap_;
    alignas(T) unsigned char inline_[N * sizeof(T)];
  };
};

}  // namespace norvik::gorn
