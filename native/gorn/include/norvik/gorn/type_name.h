#pragma once

#include <string_view>

// Defined at global scope: the compiler writes T's name relative to the namespace of the
// function whose signature it prints, so inside namespace norvik it would drop "norvik::".
template <typename T>
constexpr std::string_view NorvikSignatureText() {
  std::string_view sig = __PRETTY_FUNCTION__;
  const std::string_view marker = "T = ";
  auto begin = sig.find(marker) + marker.size();
  auto end = sig.find_first_of(";]", begin);
  return sig.substr(begin, end - begin);
}

namespace norvik {

// The name, computed while compiling (a constant, so no call searches text at run time).
template <typename T>
inline constexpr std::string_view kNorvikSignature = NorvikSignatureText<T>();

// The bare, fully qualified name of T, cut at compile time out of the compiler's
// signature text ("norvik::gorn::HostMemNode"). A view of static text.
template <typename T>
constexpr std::string_view NorvikGetSignature() {
  return kNorvikSignature<T>;
}

}  // namespace norvik
