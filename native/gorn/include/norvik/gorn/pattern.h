#pragma once

// The pattern language that network search and rewrite take: operator patterns (types,
// attribute conditions, input patterns, compile target, constraint), value patterns (an
// output of an operator pattern, use count, data type; the wildcards), alternatives, and
// the match group that maps each matched operator pattern to its operation.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/gorn/any.h"
#include "norvik/gorn/containers.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::gorn {

class ValuePattern;

class NORVIK_API PatternNode : public NodeBase<PatternNode, Node> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API Pattern : public ObjectRef {
  NORVIK_OBJECT_REF(Pattern, ObjectRef, PatternNode)
};

// ---------------------------------------------------------------------------------------
// An attribute condition: the operator has the attribute `key` and, unless `value` is
// empty, its value equals `value` (integers compare by value across their widths).
class NORVIK_API AttrPatternNode : public NodeBase<AttrPatternNode, PatternNode> {
 public:
  std::string key;
  Any value;

  template <typename F>
  void visitFields(F&& f) {
    f("key", key);
    f("value", value);
  }
};

class NORVIK_API AttrPattern : public Pattern {
  NORVIK_OBJECT_REF(AttrPattern, Pattern, AttrPatternNode)
  AttrPattern(std::string key, Any value);
};

// ---------------------------------------------------------------------------------------
using OpConstraint = std::function<bool(const Operation&)>;

// An operator of one of `op_type` (any type when empty) with the attribute conditions,
// the compile target `target_type` (any when empty), the constraint (none when empty) and
// inputs matching `inputs` by position (any inputs when empty).
class NORVIK_API OpPatternNode : public NodeBase<OpPatternNode, PatternNode> {
 public:
  Array<String> op_type;
  Array<AttrPattern> attrs;
  Array<ValuePattern> inputs;
  std::string target_type;
  OpConstraint constraint;

  template <typename F>
  void visitFields(F&& f) {
    f("op_type", op_type);
    f("attrs", attrs);
    f("inputs", inputs);
    f("target_type", target_type);
  }
};

class NORVIK_API OpPattern : public Pattern {
  NORVIK_OBJECT_REF(OpPattern, Pattern, OpPatternNode)
  explicit OpPattern(const std::vector<std::string_view>& op_type);

  // The builders change this pattern's node and return this handle.
  OpPattern& operator()(Array<ValuePattern> inputs);
  OpPattern& hasAttr(const std::string& key, Any value);
  OpPattern& setConstraint(OpConstraint constraint);
  OpPattern& onTarget(const std::string& target_type);
  // A new pattern for output `index` of the operators this pattern matches.
  ValuePattern operator[](uint64_t index) const;
};

// An operator pattern that may be absent: where the operator is missing, the value it
// would have made is matched against its first input pattern instead.
class NORVIK_API OptionalOpPatternNode : public NodeBase<OptionalOpPatternNode, OpPatternNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API OptionalOpPattern : public OpPattern {
  NORVIK_OBJECT_REF(OptionalOpPattern, OpPattern, OptionalOpPatternNode)
  explicit OptionalOpPattern(const std::vector<std::string_view>& op_type);
  OptionalOpPattern& operator()(Array<ValuePattern> inputs);
};

// ---------------------------------------------------------------------------------------
// Any number of inputs. Among input patterns it stands as an undefined ValuePattern.
class NORVIK_API AnycardsPatternNode : public NodeBase<AnycardsPatternNode, PatternNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API AnycardsPattern : public Pattern {
  NORVIK_OBJECT_REF(AnycardsPattern, Pattern, AnycardsPatternNode)
};

// One value: output `index` of an operator matching `op_pattern` (any value when
// op_pattern is undefined: a wildcard), used by `uses` operations of the network (any
// number when negative), of data type `dtype` (any when undefined).
class NORVIK_API ValuePatternNode : public NodeBase<ValuePatternNode, PatternNode> {
 public:
  OpPattern op_pattern;
  int64_t index = -1;
  int64_t uses = -1;
  TensorType dtype;

  template <typename F>
  void visitFields(F&& f) {
    f("op_pattern", op_pattern);
    f("index", index);
    f("uses", uses);
    f("dtype", dtype);
  }
};

class NORVIK_API ValuePattern : public Pattern {
  NORVIK_OBJECT_REF(ValuePattern, Pattern, ValuePatternNode)
  ValuePattern(OpPattern op_pattern, int64_t index, int64_t uses, TensorType dtype);
  // A wildcard: any one value.
  static ValuePattern Wildcard();

  // New patterns, this one with the use count or the data type set.
  ValuePattern hasUses(unsigned int uses) const;
  ValuePattern hasDtype(TensorType dtype) const;
  bool isWildcard() const;
  // An undefined value pattern stands for Anycards among input patterns.
  bool isAnycards() const;
};

// ---------------------------------------------------------------------------------------
// The left pattern, or else the right one.
class NORVIK_API OrPatternNode : public NodeBase<OrPatternNode, PatternNode> {
 public:
  Pattern left;
  Pattern right;

  template <typename F>
  void visitFields(F&& f) {
    f("left", left);
    f("right", right);
  }
};

class NORVIK_API OrPattern : public Pattern {
  NORVIK_OBJECT_REF(OrPattern, Pattern, OrPatternNode)
  OrPattern(Pattern left, Pattern right);
};

// ---------------------------------------------------------------------------------------
// One match: each operator pattern of the match with the operation it matched, in the
// order they were matched. A pattern node appears at most once.
class NORVIK_API MatchGroup {
 public:
  using Entry = std::pair<OpPattern, Operation>;

  // The operation of the pattern's node, or an undefined handle.
  Operation find(const OpPattern& pattern) const;
  bool contains(const OpPattern& pattern) const;
  // Adds the pair unless the pattern's node is present; false when it was.
  bool insert(OpPattern pattern, Operation op);
  void truncate(size_t size) { entries_.resize(size); }
  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace norvik::gorn
