#pragma once

#include <cstdint>
#include <string>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// One axis of a layout, named by one character. The character is a byte; a byte of 0x80
// or more is kept as the UTF-8 text of the Latin-1 character it stands for, so `name` is
// always readable text.
class NORVIK_API AxisNameNode : public NodeBase<AxisNameNode, Node> {
 public:
  AxisNameNode() = default;
  explicit AxisNameNode(std::string name) : name(std::move(name)) {}
  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
  }

  std::string name;
};

// A lower-case axis that also carries a unit length.
class NORVIK_API AxisUnitNode : public NodeBase<AxisUnitNode, AxisNameNode> {
 public:
  AxisUnitNode() = default;
  AxisUnitNode(std::string name, uint64_t unit) : NodeBase(std::move(name)), unit(unit) {}
  template <typename F>
  void visitFields(F&& f) {
    f("unit", unit);
  }

  uint64_t unit = 0;
};

class NORVIK_API AxisName : public ObjectRef {
  NORVIK_OBJECT_REF(AxisName, ObjectRef, AxisNameNode)
  // A new axis named by the character c.
  explicit AxisName(char c);
  // Same axis: same class, same character (and for unit axes the same unit).
  bool operator==(const AxisName& other) const;
  bool operator!=(const AxisName& other) const { return !(*this == other); }
  // The axis name as text.
  const std::string& name() const;
  // The axis character (the byte the axis was made from; 0 for an empty name).
  char charName() const;
  // A new node with an empty name.
  static AxisName Init();
  // The stored text for the axis character c.
  static std::string NameOf(char c);
};

class NORVIK_API AxisUnit : public AxisName {
  NORVIK_OBJECT_REF(AxisUnit, AxisName, AxisUnitNode)
  AxisUnit(char c, uint64_t unit);
  explicit AxisUnit(char c) : AxisUnit(c, 0) {}
  AxisUnit& setUnit(uint64_t unit);
  uint64_t unit() const;
  bool operator==(const AxisUnit& other) const;
  bool operator!=(const AxisUnit& other) const { return !(*this == other); }
  // A new node with an empty name and unit 0.
  static AxisUnit Init();
};

// ---------------------------------------------------------------------------------------
// The ordered axes of a tensor: upper-case axes (AxisName), lower-case axes with a unit
// (AxisUnit) and unnamed axes ('*'). Text form: upper-case letters, '*', and lower-case
// letters preceded by their unit when it is not 0 ("NCHW4c").
class NORVIK_API LayoutNode : public NodeBase<LayoutNode, Node> {
 public:
  LayoutNode() = default;
  explicit LayoutNode(Array<AxisName> axis_names) : axis_names(std::move(axis_names)) {}
  template <typename F>
  void visitFields(F&& f) {
    f("axis_names", axis_names);
  }

  Array<AxisName> axis_names;
};

class NORVIK_API Layout : public ObjectRef {
  NORVIK_OBJECT_REF(Layout, ObjectRef, LayoutNode)
  // The character of an unnamed axis.
  static constexpr char kUnnamed = '*';

  // A new layout holding the given axes (the handles are shared, not copied).
  explicit Layout(Array<AxisName> axis);
  // A new layout parsed from its text form; malformed text raises norvik::Error.
  explicit Layout(const std::string& layout);

  // `size` unnamed axes; a negative size raises.
  static Layout Default(int64_t size = 0);
  static Layout NHWC();
  static Layout NCHW();
  static Layout HWIO();
  static Layout OIHW();
  // A new layout without axes.
  static Layout Init();
  // Whether c names an upper-case axis ('A' to 'Z').
  static bool CheckAxisNameUpper(char c);

  bool has(char c) const;
  // The first axis of character c, or nothing.
  Optional<AxisName> get(char c) const;

  // Adders: append one axis to this layout and return it.
  Layout& N();
  Layout& H();
  Layout& W();
  Layout& D();
  Layout& C();
  Layout& I();
  Layout& O();
  // Appends `num` unnamed axes.
  Layout& X(uint32_t num = 1);
  // Append a lower-case axis with the given unit (a negative unit raises).
  Layout& n(int64_t unit);
  Layout& h(int64_t unit);
  Layout& w(int64_t unit);
  Layout& d(int64_t unit);
  Layout& c(int64_t unit);
  Layout& i(int64_t unit);
  Layout& o(int64_t unit);
  // The unit of the lower-case axis; 0 when the layout has none.
  uint64_t n() const;
  uint64_t h() const;
  uint64_t w() const;
  uint64_t d() const;
  uint64_t c() const;
  uint64_t i() const;
  uint64_t o() const;
  // Adds a lower-case axis c with the given unit (the letter adders call it).
  Layout& addUnit(char c, int64_t unit);
  // The unit of the first axis of character c; 0 when absent or not a unit axis.
  uint64_t getUnit(char c) const;

  // True when every axis is unnamed (the empty layout included).
  bool isDefault() const;
  uint64_t numAxis() const;
  // Position of the first axis of character c; raises when there is none.
  uint64_t getIndexOf(char c) const;

  // Index operations take -numAxis() <= index < numAxis(), a negative index counting from
  // the end; any other index raises norvik::Error "Index {} out of bounds {}".
  char getAxisCharName(int64_t index) const;
  AxisName operator[](int64_t index) const;
  Layout& swapAxis(int64_t left_index, int64_t right_index);
  // Inserts before position index (0 to numAxis(), or counted from the end when negative).
  Layout& insertAxis(int64_t index, AxisName axis_name);
  Layout& eraseAxis(int64_t index);

  // The text form.
  std::string toString() const;
  // The axes (an empty array for a layout without axes).
  const Array<AxisName>& axisNames() const;

 private:
  Layout& addAxis(AxisName axis);
};

}  // namespace norvik::gorn
