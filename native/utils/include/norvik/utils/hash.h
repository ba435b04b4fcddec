#pragma once

// FNV-1a over bytes, in 32 and 64 bits. The values are fixed by the algorithm alone (no
// seed, no platform dependence), so they may be written to files and compared across runs.

#include <cstdint>
#include <string_view>

namespace norvik::hash {

template <typename T>
struct Fnv1aParams;
template <>
struct Fnv1aParams<uint32_t> {
  static constexpr uint32_t kOffset = 2166136261u;
  static constexpr uint32_t kPrime = 16777619u;
};
template <>
struct Fnv1aParams<uint64_t> {
  static constexpr uint64_t kOffset = 14695981039346656037ull;
  static constexpr uint64_t kPrime = 1099511628211ull;
};

template <typename T>
constexpr T Fnv1a(std::string_view bytes) {
  T h = Fnv1aParams<T>::kOffset;
  for (unsigned char c : bytes) h = (h ^ c) * Fnv1aParams<T>::kPrime;
  return h;
}

constexpr uint32_t Fnv1a32(std::string_view bytes) { return Fnv1a<uint32_t>(bytes); }
constexpr uint64_t Fnv1a64(std::string_view bytes) { return Fnv1a<uint64_t>(bytes); }

static_assert(Fnv1a32("a") == 0xe40c292cu && Fnv1a64("a") == 0xaf63dc4c8601ec8cull, "FNV-1a reference values");

}  // namespace norvik::hash
