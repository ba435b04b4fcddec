#pragma once

// Persistence of node graphs (networks). Every node is written through its attribute
// reflection (accept with an AttrVisitor) and read back by creating a default node of
// its type key (ReflectionTable) and visiting it again, so any node class whose fields
// are all declared in visitFields round-trips without code of its own. Shared nodes stay
// shared. Two forms: JSON (RapidJSON) and the flat form (FlatBuffers, schema
// native/gorn/schema/network.fbs); files name node classes by stable type keys and carry
// the format version, and files of other versions are refused.
//
// Reading refuses, with norvik::Error naming what is wrong, anything that is truncated,
// malformed, of another format or version, nested too deeply, names an unknown type,
// refers to a node the file lacks, holds a node the root does not reach, or puts a node
// where the field's class does not allow it; nothing is read past the end of the input
// and no partly built graph is returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "norvik/gorn/object.h"

namespace norvik::gorn {

// Writes the graph reachable from root (a defined handle) as JSON.
NORVIK_API void SaveJson(const ObjectRef& root, std::ostream& os);
// Reads a graph written by SaveJson; the root must be a node of expected_type (a type
// index) or of a class derived from it.
NORVIK_API ObjectRef LoadJson(std::string_view text, uint32_t expected_type);

// The same in the binary form.
NORVIK_API void SaveFlat(const ObjectRef& root, std::ostream& os);
NORVIK_API ObjectRef LoadFlat(std::string_view data, uint32_t expected_type);

}  // namespace norvik::gorn
