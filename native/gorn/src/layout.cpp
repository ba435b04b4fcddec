/*
 * Describes tensor layouts as ordered lists of axis handles. Upper-case letters and the unnamed
 * character become plain AxisName axes, and lower-case letters become AxisUnit axes that carry a
 * unit count, 0 when none is given. Names are stored as UTF-8 text, and bytes of 0x80 and above
 * round-trip through a two-byte Latin-1 encoding. A layout can be parsed from a string such as
 * "NCHW16c", built with chained adders, and printed back in the same form. The number of axes is
 * capped at kMaxAxes, and negative indices count from the end.
 */
#include "norvik/gorn/layout.h"

#include <utility>

namespace norvik::gorn {

NORVIK_REGISTER_NODE(AxisNameNode);
NORVIK_REGISTER_NODE(AxisUnitNode);
NORVIK_REGISTER_NODE(LayoutNode);

namespace {

// Upper bound on the axes of one layout: far above any tensor rank, low enough that a
// stray count cannot exhaust memory.
constexpr uint64_t kMaxAxes = 4096;

std::string charText(char c) {
  std::string text(1, c);
  return text;
}

void checkAxisCount(uint64_t count, const char* where) {
  NORVIK_CHECK(count <= kMaxAxes, "{}: a layout holds at most {} axes, {} asked", where, kMaxAxes, count);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AxisName / AxisUnit

std::string AxisName::NameOf(char c) {
  // Bytes of 0x80 and above become two UTF-8 bytes: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
  // 0xA9.
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return std::string(1, c);
  // The Latin-1 character of the byte, as UTF-8.
  std::string text;
  text += static_cast<char>(0xC0 | (b >> 6));
  text += static_cast<char>(0x80 | (b & 0x3F));
  return text;
}

AxisName::AxisName(char c) : ObjectRef(new AxisNameNode(NameOf(c))) {}

const std::string& AxisName::name() const { return node("AxisName::name")->name; }

// Reverses NameOf: C3 A9 gives (3 << 6) | 0x29 = 0xE9. Any other name yields its first byte, and
// an empty name yields '\0'.
char AxisName::charName() const {
  const std::string& s = node("AxisName::charName")->name;
  if (s.empty()) return '\0';
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 2 && (b0 == 0xC2 || b0 == 0xC3))
    return static_cast<char>(((b0 & 3) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F));
  return s[0];
}

// Same node, or same type and name. Units are compared only for AxisUnit, and the equal type index
// makes the cast of b valid.
bool AxisName::operator==(const AxisName& other) const {
  const auto* a = node("AxisName::operator==");
  const auto* b = other.node("AxisName::operator==");
  if (a == b) return true;
  if (a->typeIndex() != b->typeIndex() || a->name != b->name) return false;
  if (isInstance<AxisUnit>())
    return static_cast<const AxisUnitNode*>(a)->unit == static_cast<const AxisUnitNode*>(b)->unit;
  return true;
}

AxisName AxisName::Init() { return makeRef<AxisName, AxisNameNode>(); }

AxisUnit::AxisUnit(char c, uint64_t unit) : AxisName(static_cast<Object*>(new AxisUnitNode(NameOf(c), unit))) {}

AxisUnit& AxisUnit::setUnit(uint64_t unit) {
  node("AxisUnit::setUnit")->unit = unit;
  return *this;
}

uint64_t AxisUnit::unit() const { return node("AxisUnit::unit")->unit; }

bool AxisUnit::operator==(const AxisUnit& other) const {
  node("AxisUnit::operator==");
  other.node("AxisUnit::operator==");
  return AxisName::operator==(other);
}

AxisUnit AxisUnit::Init() { return makeRef<AxisUnit, AxisUnitNode>(); }

// ---------------------------------------------------------------------------------------
// Layout

Layout::Layout(Array<AxisName> axis) : ObjectRef(nullptr) {
  // The count is checked before the handles, and the message names an undefined axis by its
  // position in the array.
  checkAxisCount(static_cast<uint64_t>(axis.size()), "Layout::Layout");
  for (const auto& a : axis.vec())
    NORVIK_CHECK(a.defined(), "Layout::Layout: axis {} is an undefined handle", &a - axis.vec().data());
  *this = makeRef<Layout, LayoutNode>(std::move(axis));
}

// Example: "NCHW16c" gives N, C, H and W, then 16 collects digits that must be followed by a
// lower-case letter, giving AxisUnit('c', 16). A bare lower-case letter gets unit 0, and any other
// character fails.
Layout::Layout(const std::string& layout) : ObjectRef(nullptr) {
  Layout out = Init();
  size_t pos = 0;
  while (pos < layout.size()) {
    const char ch = layout[pos];
    if (ch >= '0' && ch <= '9') {
      uint64_t unit = 0;
      const size_t start = pos;
      while (pos < layout.size() && layout[pos] >= '0' && layout[pos] <= '9') {
        // Keeps unit * 10 + 9 within 64 bits before the next digit is added.
        NORVIK_CHECK(unit <= (UINT64_MAX - 9) / 10, "Layout: unit too large in layout \"{}\"", layout);
        unit = unit * 10 + static_cast<uint64_t>(layout[pos] - '0');
        ++pos;
      }
      NORVIK_CHECK(pos < layout.size() && layout[pos] >= 'a' && layout[pos] <= 'z',
                   "Layout: the unit at position {} of layout \"{}\" is not followed by a lower-case axis",
                   start, layout);
      // pos now sits on the letter, and the ++pos below moves past it.
      out.addAxis(AxisUnit(layout[pos], unit));
    } else if (ch >= 'a' && ch <= 'z') {
      out.addAxis(AxisUnit(ch, 0));
    } else if ((ch >= 'A' && ch <= 'Z') || ch == kUnnamed) {
      out.addAxis(AxisName(ch));
    } else {
      const auto b = static_cast<unsigned>(static_cast<unsigned char>(ch));
      NORVIK_CHECK(false, "Layout: invalid axis character (byte 0x{:02x}) at position {} of the layout string", b,
                   pos);
    }
    // Advances past the single character just handled, or past the letter after the digits.
    ++pos;
  }
  *this = std::move(out);
}

// The count is bounded before the cast to 32 bits, so it cannot be cut.
Layout Layout::Default(int64_t size) {
  NORVIK_CHECK(size >= 0, "Layout::Default: negative size {}", size);
  checkAxisCount(static_cast<uint64_t>(size), "Layout::Default");
  Layout out = Init();
  out.X(static_cast<uint32_t>(size));
  return out;
}

// Each is a fresh layout built with the upper-case adders.
Layout Layout::NHWC() { return Init().N().H().W().C(); }
Layout Layout::NCHW() { return Init().N().C().H().W(); }
Layout Layout::HWIO() { return Init().H().W().I().O(); }
Layout Layout::OIHW() { return Init().O().I().H().W(); }
Layout Layout::Init() { return makeRef<Layout, LayoutNode>(); }

bool Layout::CheckAxisNameUpper(char c) { return c >= 'A' && c <= 'Z'; }

const Array<AxisName>& Layout::axisNames() const { return node("Layout::axis_names")->axis_names; }

// Finds the first axis whose character matches, skipping undefined entries; get does the same and
// returns that axis.
bool Layout::has(char c) const {
  for (const auto& a : node("Layout::has")->axis_names.vec())
    if (a.defined() && a.charName() == c) return true;
  return false;
}

Optional<AxisName> Layout::get(char c) const {
  for (const auto& a : node("Layout::get")->axis_names.vec())
    if (a.defined() && a.charName() == c) return a;
  return std::nullopt;
}

Layout& Layout::addAxis(AxisName axis) {
  auto* n = node("Layout::addAxis");
  // The cap is checked before the push, so a full layout stays unchanged.
  checkAxisCount(static_cast<uint64_t>(n->axis_names.size()) + 1, "Layout::addAxis");
  n->axis_names.push_back(std::move(axis));
  return *this;
}

// node is called with the adder's own name, so an undefined layout is reported as Layout::N rather
// than as addAxis.
Layout& Layout::N() { node("Layout::N"); return addAxis(AxisName('N')); }
Layout& Layout::H() { node("Layout::H"); return addAxis(AxisName('H')); }
Layout& Layout::W() { node("Layout::W"); return addAxis(AxisName('W')); }
Layout& Layout::D() { node("Layout::D"); return addAxis(AxisName('D')); }
Layout& Layout::C() { node("Layout::C"); return addAxis(AxisName('C')); }
Layout& Layout::I() { node("Layout::I"); return addAxis(AxisName('I')); }
Layout& Layout::O() { node("Layout::O"); return addAxis(AxisName('O')); }

// Appends num unnamed axes after the cap check on the total.
Layout& Layout::X(uint32_t num) {
  auto* n = node("Layout::X");
  checkAxisCount(static_cast<uint64_t>(n->axis_names.size()) + num, "Layout::X");
  for (uint32_t k = 0; k < num; ++k) n->axis_names.push_back(AxisName(kUnnamed));
  return *this;
}

namespace {
// Where-text of the lower-case adder and getter of axis c.
const char* unitMember(char c) {
  // Gives the lower-case adders and getters their own where-text; any other character reports as
  // Layout::getUnit.
  switch (c) {
    case 'n': return "Layout::n";
    case 'h': return "Layout::h";
    case 'w': return "Layout::w";
    case 'd': return "Layout::d";
    case 'c': return "Layout::c";
    case 'i': return "Layout::i";
    case 'o': return "Layout::o";
    default: return "Layout::getUnit";
  }
}
}  // namespace

// A negative unit is refused before the cast to unsigned.
Layout& Layout::addUnit(char c, int64_t unit) {
  node(unitMember(c));
  NORVIK_CHECK(unit >= 0, "Layout: the unit of axis '{}' must not be negative, got {}", charText(c), unit);
  return addAxis(AxisUnit(c, static_cast<uint64_t>(unit)));
}

Layout& Layout::n(int64_t unit) { return addUnit('n', unit); }
Layout& Layout::h(int64_t unit) { return addUnit('h', unit); }
Layout& Layout::w(int64_t unit) { return addUnit('w', unit); }
Layout& Layout::d(int64_t unit) { return addUnit('d', unit); }
Layout& Layout::c(int64_t unit) { return addUnit('c', unit); }
Layout& Layout::i(int64_t unit) { return addUnit('i', unit); }
Layout& Layout::o(int64_t unit) { return addUnit('o', unit); }

// Returns the unit of the first axis named c. A plain axis and a missing axis both give 0.
uint64_t Layout::getUnit(char c) const {
  for (const auto& a : node(unitMember(c))->axis_names.vec()) {
    if (a.defined() && a.charName() == c) {
      if (a.isInstance<AxisUnit>()) return static_cast<AxisUnitNode*>(a.get())->unit;
      return 0;
    }
  }
  return 0;
}

uint64_t Layout::n() const { return getUnit('n'); }
uint64_t Layout::h() const { return getUnit('h'); }
uint64_t Layout::w() const { return getUnit('w'); }
uint64_t Layout::d() const { return getUnit('d'); }
uint64_t Layout::c() const { return getUnit('c'); }
uint64_t Layout::i() const { return getUnit('i'); }
uint64_t Layout::o() const { return getUnit('o'); }

// True only when every axis is unnamed, and also for a layout with no axes.
bool Layout::isDefault() const {
  for (const auto& a : node("Layout::isDefault")->axis_names.vec())
    if (!a.defined() || a.charName() != kUnnamed) return false;
  return true;
}

uint64_t Layout::numAxis() const { return static_cast<uint64_t>(node("Layout::numAxis")->axis_names.size()); }

uint64_t Layout::getIndexOf(char c) const {
  const auto& axes = node("Layout::getIndexOf")->axis_names.vec();
  for (size_t k = 0; k < axes.size(); ++k)
    if (axes[k].defined() && axes[k].charName() == c) return k;
  NORVIK_CHECK(false, "Layout::getIndexOf: no axis '{}' in layout \"{}\"", charText(c), toString());
  return 0;
}

char Layout::getAxisCharName(int64_t index) const {
  const AxisName axis = node("Layout::getAxisCharName")->axis_names[index];
  return axis.defined() ? axis.charName() : '\0';
}

AxisName Layout::operator[](int64_t index) const { return node("Layout::operator[]")->axis_names[index]; }

// Both axes are read through operator[] before either write. A negative index then maps to index +
// size, so with 4 axes, -1 becomes 3.
Layout& Layout::swapAxis(int64_t left_index, int64_t right_index) {
  auto& axes = node("Layout::swapAxis")->axis_names;
  AxisName left = axes[left_index];
  AxisName right = axes[right_index];
  const int64_t size = axes.size();
  axes.set(left_index < 0 ? left_index + size : left_index, right);
  axes.set(right_index < 0 ? right_index + size : right_index, left);
  return *this;
}

// Valid indices run from -size-1 to size, and a negative index maps to index + size + 1. With 4
// axes, -1 becomes 4 and appends, and -5 becomes 0.
Layout& Layout::insertAxis(int64_t index, AxisName axis_name) {
  auto& axes = node("Layout::insertAxis")->axis_names;
  NORVIK_CHECK(axis_name.defined(), "Layout::insertAxis: undefined axis_name");
  const int64_t size = axes.size();
  NORVIK_CHECK(-size - 1 <= index && index <= size, "Index {} out of bounds {}", index, static_cast<uint64_t>(size));
  checkAxisCount(static_cast<uint64_t>(size) + 1, "Layout::insertAxis");
  axes.insert(index < 0 ? index + size + 1 : index, std::move(axis_name));
  return *this;
}

// With 4 axes, -1 erases index 3, the last axis.
Layout& Layout::eraseAxis(int64_t index) {
  auto& axes = node("Layout::eraseAxis")->axis_names;
  axes[index];  // bounds check
  axes.erase(index < 0 ? index + axes.size() : index);
  return *this;
}

// A unit is printed before its letter only when it is nonzero, so "NCHW16c" prints back as itself.
// A unit-0 axis prints as its bare letter, which parses back to unit 0, and undefined entries are
// skipped.
std::string Layout::toString() const {
  std::string out;
  for (const auto& a : node("Layout::toString")->axis_names.vec()) {
    if (!a.defined()) continue;
    if (a.isInstance<AxisUnit>()) {
      const uint64_t unit = static_cast<AxisUnitNode*>(a.get())->unit;
      if (unit != 0) out += std::to_string(unit);
    }
    out += a.get()->name;
  }
  return out;
}

}  // namespace norvik::gorn
