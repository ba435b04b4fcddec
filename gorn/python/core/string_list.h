#pragma once

// Arrays of library strings at the Python boundary, as lists of str.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/python/text.h"

namespace norvik::gorn {

// A new list of str, one per element, in order; bytes that are not UTF-8 raise the
// interpreter's decoding error, an undefined element norvik::Error.
inline pybind11::list stringsToList(const Array<String>& strings) {
  pybind11::list out;
  for (const auto& s : strings) out.append(python::strFromUtf8(s.str()));
  return out;
}

// A new array of new strings holding the texts, in order.
inline Array<String> stringsFromTexts(const std::vector<std::string>& texts) {
  return Array<String>(std::vector<String>(texts.begin(), texts.end()));
}

}  // namespace norvik::gorn
