#pragma once

// Symbols of the native libraries are exported; the Python modules build with
// hidden visibility and see them through these declarations.
#define NORVIK_API __attribute__((visibility("default")))
