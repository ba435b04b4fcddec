// Folding while parsing: a node whose inputs are all constants is computed here, as numpy
// would, when its operator has an evaluator below and its result is small; the network
// then holds the result as a constant. Exporters write such nodes for shape arithmetic
// (Shape -> Gather -> Unsqueeze -> Concat -> Reshape, Slice, Cast, integer arithmetic) and
// lookups in constant tables (GatherND of an attention's relative-position bias).
//
// Floats are computed in double and rounded to their type (exact for + - * / of FP32);
// integers wrap at their width as ONNX's do; bools are 0 or 1.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <limits>

#include <fmt/format.h>

#include "norvik/utils/error.h"
#include "onnx_graph.h"

namespace norvik::parser::onnx_import {

namespace {

using onnx::TensorProto;

// Thrown when the node is left to its converter: a result above kMaxFoldBytes, or an
// element type not folded.
struct NotFolded {};

// One element: floats as double, integers and bools as int64 (UINT64 by its bits).
struct Num {
  // Set for FLOAT and DOUBLE elements; the other types leave it at 0 and use i instead.
  double f = 0.0;
  // Holds integer and bool elements. Signed types are sign-extended, UINT8/16/32 are
  // zero-extended, and UINT64 keeps its raw bits, so 2^64-1 is held as -1.
  int64_t i = 0;
};

bool isFloat(int32_t t) { return t == TensorProto::FLOAT || t == TensorProto::DOUBLE; }

// UINT64 elements are held by their bits: they compare and divide as unsigned. (The
// narrower unsigned types are held zero-extended, so signed order is theirs.)
bool isUnsigned64(int32_t t) { return t == TensorProto::UINT64; }

// cmp(a, b) of two integers of one type, in that type's order.
template <typename Cmp>
bool intCompare(Cmp cmp, const Num& a, const Num& b, bool unsigned64) {
  // Casting both operands to uint64_t makes a UINT64 held as -1 (2^64-1) compare above 1; every
  // other integer type compares as signed int64.
  return unsigned64 ? cmp(static_cast<uint64_t>(a.i), static_cast<uint64_t>(b.i)) : cmp(a.i, b.i);
}

// These are the element types that get and put can read and write. An input of another type makes
// FoldNode return false, and a Cast to one throws NotFolded.
bool folds(int32_t t) {
  switch (t) {
    case TensorProto::FLOAT: case TensorProto::DOUBLE: case TensorProto::BOOL:
    case TensorProto::INT8: case TensorProto::UINT8: case TensorProto::INT16: case TensorProto::UINT16:
    case TensorProto::INT32: case TensorProto::UINT32: case TensorProto::INT64: case TensorProto::UINT64:
      return true;
    default: return false;
  }
}

// memcpy reads an element out of the byte block without needing it aligned for T.
template <typename T>
T loadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Reads element idx (an element index, not a byte offset) of k into the Num field its type uses.
Num get(const Constant& k, uint64_t idx) {
  const uint8_t* p = k.block.data() + idx * ElementBytes(k.elem_type);
  Num n;
  switch (k.elem_type) {
    case TensorProto::FLOAT: n.f = loadAs<float>(p); break;
    case TensorProto::DOUBLE: n.f = loadAs<double>(p); break;
    case TensorProto::BOOL: n.i = *p != 0; break;
    case TensorProto::INT8: n.i = loadAs<int8_t>(p); break;
    case TensorProto::UINT8: n.i = *p; break;
    case TensorProto::INT16: n.i = loadAs<int16_t>(p); break;
    case TensorProto::UINT16: n.i = loadAs<uint16_t>(p); break;
    case TensorProto::INT32: n.i = loadAs<int32_t>(p); break;
    case TensorProto::UINT32: n.i = loadAs<uint32_t>(p); break;
    // INT64 and UINT64 both copy their 8 bytes unchanged.
    default: n.i = loadAs<int64_t>(p); break;  // INT64, UINT64
  }
  return n;
}

template <typename T>
void storeAs(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Writes n as element idx of k, narrowing to the element's width. An integer keeps its low bits,
// so 300 put into UINT8 stores 44, and a double put into FLOAT is rounded to float.
void put(Constant& k, uint64_t idx, Num n) {
  uint8_t* p = k.block.data() + idx * ElementBytes(k.elem_type);
  switch (k.elem_type) {
    case TensorProto::FLOAT: storeAs(p, static_cast<float>(n.f)); break;
    case TensorProto::DOUBLE: storeAs(p, n.f); break;
    // Bools are stored as 0 or 1, whatever nonzero value the fold produced.
    case TensorProto::BOOL: *p = n.i != 0; break;
    case TensorProto::INT8: storeAs(p, static_cast<int8_t>(n.i)); break;
    case TensorProto::UINT8: storeAs(p, static_cast<uint8_t>(n.i)); break;
    case TensorProto::INT16: storeAs(p, static_cast<int16_t>(n.i)); break;
    case TensorProto::UINT16: storeAs(p, static_cast<uint16_t>(n.i)); break;
    case TensorProto::INT32: storeAs(p, static_cast<int32_t>(n.i)); break;
    case TensorProto::UINT32: storeAs(p, static_cast<uint32_t>(n.i)); break;
    default: storeAs(p, n.i); break;
  }
}

// Element count of dims: empty dims (a scalar) give 1, and any zero dimension gives 0.
uint64_t count(const std::vector<int64_t>& dims) {
  uint64_t n = 1;
  for (int64_t d : dims) n *= static_cast<uint64_t>(d);
  return n;
}

// The bytes of a result of type t and `dims`, NotFolded when above kMaxFoldBytes.
uint64_t resultBytes(int32_t t, const std::vector<int64_t>& dims) {
  uint64_t n = 1, e = ElementBytes(t);
  for (int64_t d : dims) {
    if (d < 0) throw NotFolded{};
    // Checking n against the limit divided by d before multiplying keeps n * d from overflowing
    // uint64. A zero dimension skips the check and makes n 0, so an empty constant still folds.
    if (d && n > kMaxFoldBytes / static_cast<uint64_t>(d)) throw NotFolded{};
    n *= static_cast<uint64_t>(d);
  }
  if (n * e > kMaxFoldBytes) throw NotFolded{};
  return n * e;
}

// A result of type t and `dims`: its block is allocated for the fold to fill every element.
Constant result(int32_t t, const std::vector<int64_t>& dims) {
  // Called only for its size check; the byte count is discarded.
  resultBytes(t, dims);
  return NewConstant(t, dims);
}

// Row-major strides of dims.
std::vector<uint64_t> strides(const std::vector<int64_t>& dims) {
  // Example: dims {2,3,4} give {12,4,1}. The last stride is 1, and a scalar gives an empty vector.
  std::vector<uint64_t> s(dims.size(), 1);
  for (size_t d = dims.size(); d-- > 1;) s[d - 1] = s[d] * static_cast<uint64_t>(dims[d]);
  return s;
}

// For each element of `out`, the index of the element of an input of dims `in` that
// broadcasts to it.
std::vector<uint64_t> broadcastIndex(const std::vector<int64_t>& out, const std::vector<int64_t>& in) {
  // `in` is aligned to the right of `out`, as numpy broadcasts; the output dimensions it lacks add
  // no offset.
  std::vector<uint64_t> os = strides(out), is = strides(in), map(count(out));
  size_t shift = out.size() - in.size();
  for (uint64_t o = 0; o < map.size(); ++o) {
    uint64_t src = 0;
    for (size_t d = shift; d < out.size(); ++d) {
      // pos is o's coordinate along output dimension d, recovered from the row-major strides.
      uint64_t pos = (o / os[d]) % static_cast<uint64_t>(out[d]);
      // A dimension of size 1 in the input repeats its only element, so it adds no offset.
      // Example: out {2,3}, in {2,1}: o = 4 has coordinates (1,1), and its source is 1 * stride 1
      // = element 1.
      if (in[d - shift] != 1) src += pos * is[d - shift];
    }
    map[o] = src;
  }
  return map;
}

using Inputs = std::vector<const Constant*>;

// Element by element over the broadcast inputs: f(args) gives each element of the result
// of type out_type.
template <typename F>
Constant elementwise(const NodeCtx& c, const Inputs& in, int32_t out_type, F&& f) {
  std::vector<std::vector<int64_t>> shapes;
  for (const Constant* k : in) shapes.push_back(k->dims);
  // BroadcastDims rejects shapes that do not broadcast. The size check in result comes next,
  // before any index map is built.
  std::vector<int64_t> dims = BroadcastDims(c, shapes);
  Constant out = result(out_type, dims);
  std::vector<std::vector<uint64_t>> maps;
  // One map is precomputed per input, so each output element costs one table lookup per input
  // instead of a coordinate decomposition.
  for (const Constant* k : in) maps.push_back(broadcastIndex(dims, k->dims));
  std::vector<Num> args(in.size());
  // args is reused across elements; f sees the inputs' elements in input order.
  for (uint64_t o = 0, n = count(dims); o < n; ++o) {
    for (size_t k = 0; k < in.size(); ++k) args[k] = get(*in[k], maps[k][o]);
    put(out, o, f(args));
  }
  return out;
}

// The inputs of arithmetic and comparisons share one element type.
int32_t sameType(const NodeCtx& c, const Inputs& in) {
  // Every input's type is compared with the first, so Add of INT32 and INT64 is reported rather
  // than converted.
  for (const Constant* k : in)
    if (k->elem_type != in[0]->elem_type)
      c.fail(fmt::format("the inputs have the element types {} and {}", ElementTypeName(in[0]->elem_type),
                         ElementTypeName(k->elem_type)));
  return in[0]->elem_type;
}

// Integer arithmetic wraps (computed on the unsigned bits).
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

enum class Arith { ADD, SUB, MUL, DIV, MAX, MIN };

// Max and Min take any number of inputs, the others two.
template <Arith A>
Constant arith(NodeCtx& c, const Inputs& in) {
  // The result keeps the inputs' type. step combines two elements, and the elementwise lambda
  // folds it left over all inputs, so Max(a, b, c) is max(max(a, b), c) and a single input is
  // returned unchanged.
  int32_t t = sameType(c, in);
  bool real = isFloat(t), u64 = isUnsigned64(t);
  auto step = [&](const Num& a, const Num& b) {
    Num r;
    switch (A) {
      // Integer results are computed on uint64_t so overflow wraps instead of being undefined; put
      // then cuts them to width. Example: INT8 100 + 100 gives 200, stored as -56.
      case Arith::ADD: real ? void(r.f = a.f + b.f) : void(r.i = wrap(uint64_t(a.i) + uint64_t(b.i))); break;
      case Arith::SUB: real ? void(r.f = a.f - b.f) : void(r.i = wrap(uint64_t(a.i) - uint64_t(b.i))); break;
      case Arith::MUL: real ? void(r.f = a.f * b.f) : void(r.i = wrap(uint64_t(a.i) * uint64_t(b.i))); break;
      case Arith::MAX:
        // Integer Max keeps a unless a is below b in the type's order; Min mirrors this with the
        // operands swapped.
        real ? void(r.f = std::max(a.f, b.f)) : void(r.i = intCompare(std::less<>(), a, b, u64) ? b.i : a.i);
        break;
      case Arith::MIN:
        real ? void(r.f = std::min(a.f, b.f)) : void(r.i = intCompare(std::less<>(), b, a, u64) ? b.i : a.i);
        break;
      case Arith::DIV:
        if (real) {
          r.f = a.f / b.f;
        } else {
          // Integers divide towards zero.
          if (b.i == 0) c.fail("an integer is divided by zero");
          // UINT64 divides its bits as unsigned. For signed types a divisor of -1 is done as
          // wrapping negation, so INT64_MIN / -1 gives INT64_MIN instead of overflowing; other
          // divisors truncate, so -7 / 2 = -3.
          if (u64) r.i = wrap(uint64_t(a.i) / uint64_t(b.i));
          else r.i = b.i == -1 ? wrap(0 - uint64_t(a.i)) : a.i / b.i;
        }
        break;
    }
    return r;
  };
  return elementwise(c, in, t, [&](const std::vector<Num>& v) {
    Num r = v[0];
    for (size_t k = 1; k < v.size(); ++k) r = step(r, v[k]);
    return r;
  });
}

template <typename Cmp>
Constant compare(NodeCtx& c, const Inputs& in) {
  // Result elements are BOOL. Only the first two inputs are read; the table entries admit exactly
  // two.
  int32_t t = sameType(c, in);
  bool real = isFloat(t), u64 = isUnsigned64(t);
  return elementwise(c, in, TensorProto::BOOL, [&](const std::vector<Num>& v) {
    Num r;
    // Floats compare as doubles; integers go through intCompare so that UINT64 keeps its unsigned
    // order.
    r.i = real ? Cmp()(v[0].f, v[1].f) : intCompare(Cmp(), v[0], v[1], u64);
    return r;
  });
}

template <typename F>
Constant unary(NodeCtx& c, const Inputs& in, F&& f) {
  // The result has the input's type; f receives the element and whether its value is in f or in i.
  int32_t t = in[0]->elem_type;
  bool real = isFloat(t);
  return elementwise(c, in, t, [&](const std::vector<Num>& v) { return f(v[0], real); });
}

Constant neg(NodeCtx& c, const Inputs& in) {
  return unary(c, in, [](Num a, bool real) {
    // Negating through uint64_t wraps, so INT64_MIN stays INT64_MIN. For narrower types put cuts
    // the result, so INT8 -128 also stays -128.
    real ? void(a.f = -a.f) : void(a.i = wrap(0 - uint64_t(a.i)));
    return a;
  });
}

Constant abs(NodeCtx& c, const Inputs& in) {
  // UINT64 bits above 2^63 would look negative as int64, so each element is returned as it is.
  if (isUnsigned64(in[0]->elem_type)) return unary(c, in, [](Num a, bool) { return a; });
  return unary(c, in, [](Num a, bool real) {
    // Negation wraps here too, so Abs of INT64_MIN is INT64_MIN.
    real ? void(a.f = std::fabs(a.f)) : void(a.i = a.i < 0 ? wrap(0 - uint64_t(a.i)) : a.i);
    return a;
  });
}

template <double (*F)(double)>
Constant floatUnary(NodeCtx& c, const Inputs& in) {
  // Ceil, Floor and Sqrt accept only FLOAT and DOUBLE inputs. F runs in double, and put rounds
  // FLOAT results.
  if (!isFloat(in[0]->elem_type)) c.fail("the input must hold floats");
  return unary(c, in, [](Num a, bool) {
    a.f = F(a.f);
    return a;
  });
}

// Mod: with fmod = 0 (integers only) the remainder takes the divisor's sign, with fmod = 1
// the dividend's.
Constant mod(NodeCtx& c, const Inputs& in) {
  int32_t t = sameType(c, in);
  // fmod defaults to 0; floats are accepted only with fmod 1.
  bool real = isFloat(t), u64 = isUnsigned64(t), fmod = c.attrInt("fmod", 0) != 0;
  if (real && !fmod) c.badAttr("fmod", "must be 1 for floats");
  return elementwise(c, in, t, [&](const std::vector<Num>& v) {
    Num r;
    if (real) {
      // std::fmod's result has the dividend's sign, as fmod = 1 asks.
      r.f = std::fmod(v[0].f, v[1].f);
    } else if (v[1].i == 0) {
      c.fail("an integer is divided by zero");
    } else if (u64) {
      r.i = wrap(uint64_t(v[0].i) % uint64_t(v[1].i));
    } else if (v[1].i != -1) {
      r.i = v[0].i % v[1].i;
      // C++'s % keeps the dividend's sign. With fmod 0, a nonzero remainder whose sign differs
      // from the divisor's is moved by one divisor: -7 % 3 is -1 in C++, plus 3 gives 2, while
      // with fmod 1 it stays -1.
      if (!fmod && r.i != 0 && (r.i < 0) != (v[1].i < 0)) r.i += v[1].i;
    }
    return r;
  });
}

// Pow: the base's type; integer bases by whole exponents multiply exactly (wrapping).
Constant pow(NodeCtx& c, const Inputs& in) {
  int32_t t = in[0]->elem_type;
  // The exponent may differ in type from the base; whole means it is an integer, read from i.
  bool real = isFloat(t), whole = !isFloat(in[1]->elem_type);
  return elementwise(c, in, t, [&](const std::vector<Num>& v) {
    double e = whole ? static_cast<double>(v[1].i) : v[1].f;
    Num r;
    if (real) {
      r.f = std::pow(v[0].f, e);
    } else if (whole && v[1].i >= 0) {
      // Square-and-multiply on uint64_t, wrapping like repeated Mul. Example 3^5: k = 5 sets p = 3
      // and b = 9, k = 2 makes b = 81, and k = 1 sets p = 243.
      uint64_t p = 1, b = uint64_t(v[0].i);
      for (int64_t k = v[1].i; k > 0; k >>= 1, b *= b)
        if (k & 1) p *= b;
      r.i = wrap(p);
    } else {
      // Negative or fractional exponents of an integer base go through double and truncate towards
      // zero, so 2^-1 = 0.5 becomes 0.
      r.i = static_cast<int64_t>(std::trunc(std::pow(static_cast<double>(v[0].i), e)));
    }
    return r;
  });
}

Constant logicalNot(NodeCtx& c, const Inputs& in) {
  if (in[0]->elem_type != TensorProto::BOOL) c.fail("the input must hold bools");
  return unary(c, in, [](Num a, bool) {
    a.i = !a.i;
    return a;
  });
}

Constant where(NodeCtx& c, const Inputs& in) {
  if (in[0]->elem_type != TensorProto::BOOL) c.fail("the condition must hold bools");
  int32_t t = sameType(c, {in[1], in[2]});
  // A nonzero condition picks the second input's element, otherwise the third's. All three inputs
  // broadcast together, and the result takes the branches' type.
  return elementwise(c, in, t, [](const std::vector<Num>& v) { return v[0].i ? v[1] : v[2]; });
}

// Cast: floats to integers towards zero (saturated at the 64-bit range, UINT64's above
// 2^63; NaN is 0), to bool as "not zero".
Constant cast(NodeCtx& c, const Inputs& in) {
  int32_t to = static_cast<int32_t>(c.attrInt("to", 0));
  ReadFloat8Options(c);
  // A target type outside folds (FLOAT16, for one) is left to the converter.
  if (!folds(to)) throw NotFolded{};
  bool from_real = isFloat(in[0]->elem_type), to_real = isFloat(to);
  return elementwise(c, in, to, [&](const std::vector<Num>& v) {
    // r starts as a copy of the input. That copy is the whole conversion between two float types
    // (put rounds) and between two integer types (put cuts to width).
    Num r = v[0];
    if (from_real && !to_real) {
      double f = std::trunc(v[0].f);
      // The bool test uses the untruncated value, so 0.5 becomes true although it truncates to 0.
      if (to == TensorProto::BOOL) r.i = v[0].f != 0.0;
      else if (std::isnan(f)) r.i = 0;
      else if (isUnsigned64(to) && f >= 18446744073709551616.0) r.i = wrap(std::numeric_limits<uint64_t>::max());
      else if (isUnsigned64(to) && f >= 9223372036854775808.0) r.i = wrap(static_cast<uint64_t>(f));
      else if (f >= 9223372036854775807.0) r.i = std::numeric_limits<int64_t>::max();
      else if (f <= -9223372036854775808.0) r.i = std::numeric_limits<int64_t>::min();
      else r.i = static_cast<int64_t>(f);
    } else if (!from_real && to_real) {
      // UINT64 bits are read as unsigned, so 2^64-1 becomes about 1.8e19 instead of -1.
      r.f = in[0]->elem_type == TensorProto::UINT64 ? static_cast<double>(static_cast<uint64_t>(v[0].i))
                                                    : static_cast<double>(v[0].i);
    } else if (!to_real && to == TensorProto::BOOL) {
      // Integer to bool is "not zero"; other integer targets keep r unchanged.
      r.i = v[0].i != 0;
    }
    return r;
  });
}

// ---- moving elements: each output element copied from one input element ----

// A result of type t and dims whose element o is element src(o) of `from`.
template <typename F>
Constant gathered(const Constant& from, const std::vector<int64_t>& dims, F&& src) {
  // Copies whole elements as bytes, so the result keeps the input's type exactly and nothing is
  // rounded. src must return an element index inside `from`.
  uint64_t e = ElementBytes(from.elem_type);
  Constant out = result(from.elem_type, dims);
  uint8_t* data = out.block.data();
  for (uint64_t o = 0, n = count(dims); o < n; ++o) std::memcpy(data + o * e, from.block.data() + src(o) * e, e);
  return out;
}

int64_t axisIn(const NodeCtx& c, int64_t axis, size_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  // Accepts -rank to rank-1; for example axis -1 with rank 3 becomes 2. A rank of 0 accepts no
  // axis.
  if (axis < -r || axis >= r) c.badAttr("axis", fmt::format("= {} is outside the rank {}", axis, r));
  return axis < 0 ? axis + r : axis;
}

Constant concat(NodeCtx& c, const Inputs& in) {
  int64_t axis = axisIn(c, c.attrInt("axis", 0), in[0]->dims.size());
  std::vector<int64_t> dims = in[0]->dims;
  // The axis length is rebuilt as the sum of the inputs' lengths, while starts records each
  // input's offset along it.
  dims[axis] = 0;
  std::vector<int64_t> starts;  // each input's first position along the axis
  for (const Constant* k : in) {
    if (k->elem_type != in[0]->elem_type || k->dims.size() != dims.size()) c.fail("the inputs differ in type or rank");
    for (size_t d = 0; d < dims.size(); ++d)
      if (static_cast<int64_t>(d) != axis && k->dims[d] != dims[d]) c.fail("the inputs differ off the axis");
    starts.push_back(dims[axis]);
    dims[axis] += k->dims[axis];
  }
  Constant out = result(in[0]->elem_type, dims);
  uint8_t* data = out.block.data();
  // outer counts the blocks before the axis. inner is the bytes of one position along the axis,
  // and row is the bytes of one outer block of the result.
  uint64_t e = ElementBytes(in[0]->elem_type), outer = count({dims.begin(), dims.begin() + axis});
  uint64_t inner = count({dims.begin() + axis + 1, dims.end()}) * e, row = static_cast<uint64_t>(dims[axis]) * inner;
  for (size_t k = 0; k < in.size(); ++k) {
    uint64_t len = static_cast<uint64_t>(in[k]->dims[axis]) * inner;
    // Example: axis 1 with inputs {2,3} and {2,5} gives {2,8}. Row o of the second input (5
    // elements) lands at element o * 8 + 3. Inputs that are empty along the axis copy nothing.
    for (uint64_t o = 0; o < outer && len; ++o)
      std::memcpy(data + o * row + static_cast<uint64_t>(starts[k]) * inner, in[k]->block.data() + o * len, len);
  }
  return out;
}

Constant gather(NodeCtx& c, const Inputs& in) {
  const Constant& data = *in[0];
  if (data.dims.empty()) c.fail("the data must have a rank of at least 1");
  int64_t axis = axisIn(c, c.attrInt("axis", 0), data.dims.size());
  std::vector<int64_t> idx = c.ints(1, "indices");
  int64_t size = data.dims[axis];
  for (int64_t& i : idx) {
    if (i < -size || i >= size) c.fail(fmt::format("index {} is outside dimension {} of size {}", i, axis, size));
    // Negative indices count from the end: -1 of a size-4 dimension is 3.
    if (i < 0) i += size;
  }
  // The result's dims are data's dims before the axis, then the indices' dims, then data's dims
  // after the axis; scalar indices remove the axis.
  std::vector<int64_t> dims(data.dims.begin(), data.dims.begin() + axis);
  dims.insert(dims.end(), in[1]->dims.begin(), in[1]->dims.end());
  dims.insert(dims.end(), data.dims.begin() + axis + 1, data.dims.end());
  uint64_t inner = count({data.dims.begin() + axis + 1, data.dims.end()}), n = idx.size();
  return gathered(data, dims, [&](uint64_t o) {
    // o splits into (outer, k, in_pos) from the last dimension up. Example: data {4,3}, axis 0,
    // indices [2, 0] give {2,3}, and o = 4 has in_pos 1, k 1 and outer 0, so its source is (0 * 4
    // + 0) * 3 + 1 = 1.
    uint64_t in_pos = o % inner, rest = o / inner, k = rest % n, outer = rest / n;
    return (outer * static_cast<uint64_t>(size) + static_cast<uint64_t>(idx[k])) * inner + in_pos;
  });
}

// GatherND: each index tuple (the last dimension of the indices) picks one slice of the
// data; the first batch_dims dimensions of the data and the indices are walked together.
Constant gatherND(NodeCtx& c, const Inputs& in) {
  const Constant& data = *in[0];
  const std::vector<int64_t>& idims = in[1]->dims;
  const int64_t r = static_cast<int64_t>(data.dims.size()), q = static_cast<int64_t>(idims.size());
  if (r < 1 || q < 1) c.fail("the data and the indices must have a rank of at least 1");
  const int64_t b = c.attrInt("batch_dims", 0);
  // batch_dims must leave at least one dimension in both the data and the indices.
  if (b < 0 || b >= std::min(r, q)) c.badAttr("batch_dims", fmt::format("= {} is outside 0 to {}", b, std::min(r, q) - 1));
  for (int64_t d = 0; d < b; ++d)
    if (idims[d] != data.dims[d]) c.fail(fmt::format("the indices differ from the data at batch dimension {}", d));
  const int64_t k = idims[q - 1];
  // A tuple of k indices addresses the first k dimensions after the batch; the remaining data
  // dimensions form the slice it copies.
  if (k < 1 || k > r - b) c.fail(fmt::format("index tuples of {} do not fit the data's {} dimensions after the batch", k, r - b));
  std::vector<int64_t> idx = c.ints(1, "indices");
  // Result dims are the batch dims, then the indices' dims between the batch and the tuple
  // dimension, then data's dims past the tuple.
  std::vector<int64_t> dims(data.dims.begin(), data.dims.begin() + b);
  dims.insert(dims.end(), idims.begin() + b, idims.end() - 1);
  dims.insert(dims.end(), data.dims.begin() + b + k, data.dims.end());
  // Each tuple's element offset inside its batch's block of the data.
  const std::vector<int64_t> block(data.dims.begin() + b, data.dims.end());
  const std::vector<uint64_t> bs = strides(block);
  const uint64_t tuples = idx.size() / static_cast<uint64_t>(k), per_batch = count(block);
  const uint64_t per_batch_tuples = count({idims.begin() + b, idims.end() - 1});
  std::vector<uint64_t> start(tuples);
  // Example: data {2,3,4}, batch_dims 0, indices [[1,2],[0,-1]]. The strides are {12,4,1}, so
  // tuple 0 starts at 1*12 + 2*4 = 20 and tuple 1 at 0 + 2*4 = 8 (-1 of size 3 is 2); each tuple
  // copies 4 elements.
  for (uint64_t t = 0; t < tuples; ++t) {
    // Tuples are laid out batch by batch, so t / per_batch_tuples is the tuple's batch, and each
    // batch spans per_batch elements of data. The max keeps the divisor from being 0.
    uint64_t at = (t / std::max<uint64_t>(per_batch_tuples, 1)) * per_batch;
    for (int64_t m = 0; m < k; ++m) {
      int64_t i = idx[t * k + m], size = block[m];
      if (i < -size || i >= size) c.fail(fmt::format("index {} is outside dimension {} of size {}", i, b + m, size));
      at += static_cast<uint64_t>(i < 0 ? i + size : i) * bs[m];
    }
    start[t] = at;
  }
  const uint64_t inner = count({data.dims.begin() + b + k, data.dims.end()});
  // Output element o belongs to tuple o / inner and is element o % inner of that tuple's slice.
  return gathered(data, dims, [&](uint64_t o) { return start[o / inner] + o % inner; });
}

Constant slice(NodeCtx& c, const Inputs& in) {
  const Constant& data = *in[0];
  size_t rank = data.dims.size();
  // ReadSlice gives every axis a clamped start, end and step, with full ranges for axes not named.
  std::vector<SliceAxis> axes = ReadSlice(c, data.dims);
  std::vector<int64_t> dims;
  for (const SliceAxis& a : axes) dims.push_back(a.count());
  std::vector<uint64_t> os = strides(dims), is = strides(data.dims);
  return gathered(data, dims, [&](uint64_t o) {
    uint64_t src = 0;
    for (size_t d = 0; d < rank; ++d) {
      int64_t pos = static_cast<int64_t>((o / os[d]) % static_cast<uint64_t>(dims[d]));
      // Output coordinate pos maps to start + pos * step along each axis; start 4 with step -1
      // reads 4, 3, 2 and so on.
      src += static_cast<uint64_t>(axes[d].start + pos * axes[d].step) * is[d];
    }
    return src;
  });
}

Constant transpose(NodeCtx& c, const Inputs& in) {
  const Constant& data = *in[0];
  size_t rank = data.dims.size();
  std::vector<int64_t> perm = c.attrInts("perm");
  // Without a perm attribute the axes reverse; rank 3 gives {2,1,0}.
  if (!c.has("perm"))
    for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int64_t>(d));
  std::vector<bool> seen(rank, false);
  if (perm.size() != rank) c.badAttr("perm", fmt::format("must give {} axes", rank));
  for (int64_t p : perm) {
    // Each entry must be in range and appear once; seen is indexed only after the range test
    // passes.
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) c.badAttr("perm", "is not a permutation");
    seen[p] = true;
  }
  std::vector<int64_t> dims;
  for (int64_t p : perm) dims.push_back(data.dims[p]);
  std::vector<uint64_t> os = strides(dims), is = strides(data.dims);
  return gathered(data, dims, [&](uint64_t o) {
    uint64_t src = 0;
    // Output dimension d is input axis perm[d]. Example: dims {2,3}, perm {1,0} give {3,2}, with
    // output strides {2,1} and input strides {3,1}; o = 1 is (0,1), whose source is 1 * 3 = 3.
    for (size_t d = 0; d < rank; ++d) src += ((o / os[d]) % static_cast<uint64_t>(dims[d])) * is[perm[d]];
    return src;
  });
}

Constant expand(NodeCtx& c, const Inputs& in) {
  std::vector<int64_t> dims = BroadcastDims(c, {in[0]->dims, c.ints(1, "shape")});
  // The size is checked before broadcastIndex, which allocates one entry per result element.
  resultBytes(in[0]->elem_type, dims);
  std::vector<uint64_t> map = broadcastIndex(dims, in[0]->dims);
  return gathered(*in[0], dims, [&](uint64_t o) { return map[o]; });
}

// Range: start, start + delta, ... while before limit.
Constant range(NodeCtx& c, const Inputs& in) {
  int32_t t = sameType(c, in);
  c.attrInt("stash_type", 1);  // computed in double here
  for (const Constant* k : in)
    if (!k->dims.empty() && count(k->dims) != 1) c.fail("start, limit and delta must be scalars");
  Num s = get(*in[0], 0), l = get(*in[1], 0), d = get(*in[2], 0);
  bool real = isFloat(t);
  if (real ? d.f == 0.0 : d.i == 0) c.fail("delta is 0");
  // The count is ceil((limit - start) / delta). Example: start 0, limit 10, delta 3 give
  // ceil(3.33) = 4 elements: 0, 3, 6, 9.
  double span = std::ceil(real ? (l.f - s.f) / d.f : static_cast<double>(l.i - s.i) / static_cast<double>(d.i));
  if (!(span < static_cast<double>(kMaxFoldBytes))) throw NotFolded{};  // also NaN
  // A span at or below zero, as when limit already lies behind start, gives an empty result.
  int64_t n = std::max<int64_t>(static_cast<int64_t>(span), 0);
  std::vector<int64_t> dims{n};
  Constant out = result(t, dims);
  for (int64_t k = 0; k < n; ++k) {
    Num v;
    // Integer elements are s + k * d in int64; put then cuts them to the type's width.
    real ? void(v.f = s.f + static_cast<double>(k) * d.f) : void(v.i = s.i + k * d.i);
    put(out, static_cast<uint64_t>(k), v);
  }
  return out;
}

using Evaluator = Constant (*)(NodeCtx&, const Inputs&);

// An evaluator and the inputs its operator takes (at least min, at most max).
struct Fold {
  // Called with the node and its constant inputs once their count has been checked.
  Evaluator eval;
  // The allowed input counts, optional inputs included; kAny means there is no upper bound.
  size_t min, max;
};
constexpr size_t kAny = std::numeric_limits<size_t>::max();

const std::map<std::string, Fold>& evaluators() {
  // Built once on first call and keyed by op_type. Max, Min and Concat take any number of inputs;
  // Slice takes three to five, its axes and steps being optional.
  static const std::map<std::string, Fold> table = {
      {"Abs", {abs, 1, 1}},
      {"Add", {arith<Arith::ADD>, 2, 2}},
      {"Cast", {cast, 1, 1}},
      {"Ceil", {floatUnary<std::ceil>, 1, 1}},
      {"Concat", {concat, 1, kAny}},
      {"Div", {arith<Arith::DIV>, 2, 2}},
      {"Equal", {compare<std::equal_to<>>, 2, 2}},
      {"Expand", {expand, 2, 2}},
      {"Floor", {floatUnary<std::floor>, 1, 1}},
      {"Gather", {gather, 2, 2}},
      {"GatherND", {gatherND, 2, 2}},
      {"Greater", {compare<std::greater<>>, 2, 2}},
      {"GreaterOrEqual", {compare<std::greater_equal<>>, 2, 2}},
      {"Less", {compare<std::less<>>, 2, 2}},
      {"LessOrEqual", {compare<std::less_equal<>>, 2, 2}},
      {"Max", {arith<Arith::MAX>, 1, kAny}},
      {"Min", {arith<Arith::MIN>, 1, kAny}},
      {"Mod", {mod, 2, 2}},
      {"Mul", {arith<Arith::MUL>, 2, 2}},
      {"Neg", {neg, 1, 1}},
      {"Not", {logicalNot, 1, 1}},
      {"Pow", {pow, 2, 2}},
      {"Range", {range, 3, 3}},
      {"Slice", {slice, 3, 5}},
      {"Sqrt", {floatUnary<std::sqrt>, 1, 1}},
      {"Sub", {arith<Arith::SUB>, 2, 2}},
      {"Transpose", {transpose, 1, 1}},
      {"Where", {where, 3, 3}},
  };
  return table;
}

}  // namespace

std::vector<int64_t> BroadcastDims(const NodeCtx& c, const std::vector<std::vector<int64_t>>& shapes) {
  // The result rank is the largest input rank; shorter shapes align to the right, as numpy
  // broadcasts.
  size_t rank = 0;
  for (const auto& s : shapes) rank = std::max(rank, s.size());
  std::vector<int64_t> out(rank, 1);
  for (const auto& s : shapes)
    for (size_t d = 0; d < s.size(); ++d) {
      size_t at = rank - s.size() + d;
      int64_t& o = out[at];
      // Two sizes agree when they are equal or either is 1. Example: {2,1,3} with {4,1} gives
      // {2,4,3}; {0} with {1} gives {0}, but {0} with {3} fails.
      if (s[d] != o && s[d] != 1 && o != 1) c.fail(fmt::format("the input shapes do not broadcast at dimension {}", at));
      // A 1 already in the result takes the new size; a size of 1 in a later shape leaves the
      // result as it is.
      if (o == 1) o = s[d];
    }
  return out;
}

int64_t SliceAxis::count() const {
  // Ceiling division of the covered distance by the step. Example: start 1, end 5, step 2 give (4
  // + 1) / 2 = 2 elements, 1 and 3; an empty or reversed range gives 0.
  if (step > 0) return end > start ? (end - start + step - 1) / step : 0;
  // For negative steps the distance runs downward: start 4, end -1, step -1 give (5 + 1 - 1) / 1 =
  // 5 elements, 4 down to 0.
  return start > end ? (start - end - step - 1) / -step : 0;
}

std::vector<SliceAxis> ReadSlice(const NodeCtx& c, const std::vector<int64_t>& dims) {
  int64_t rank = static_cast<int64_t>(dims.size());
  std::vector<int64_t> starts = c.ints(1, "starts"), ends = c.ints(2, "ends"), axes, steps;
  // Without axes, entry k slices axis k; without steps, every step is 1.
  if (c.hasInput(3)) axes = c.ints(3, "axes");
  else for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  if (c.hasInput(4)) steps = c.ints(4, "steps");
  else steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    c.fail("starts, ends, axes and steps must have equal lengths");
  std::vector<SliceAxis> out;
  // Axes that are not named keep their full range with step 1.
  for (int64_t d : dims) out.push_back({0, d, 1});
  std::vector<bool> seen(rank, false);
  for (size_t k = 0; k < starts.size(); ++k) {
    int64_t a = axes[k];
    if (a < -rank || a >= rank) c.fail(fmt::format("axis {} is outside the rank {}", a, rank));
    if (a < 0) a += rank;
    // Each axis may be named once, with -1 and rank-1 counting as the same axis.
    if (seen[a]) c.fail(fmt::format("axis {} is sliced twice", a));
    seen[a] = true;
    int64_t dim = dims[a], s = starts[k], e = ends[k], step = steps[k];
    if (step == 0) c.fail("a step is 0");
    // Negative starts and ends count from the end. end is floored at -dim - 1 so that, once dim is
    // added, a negative step can end at -1 and run through element 0.
    if (s < 0) s = std::max(s, -dim) + dim;
    if (e < 0) e = std::max(e, -dim - 1) + dim;
    // Positive steps clamp both bounds to 0..dim, negative steps to -1..dim-1. Example: dim 5,
    // start -1, end INT64_MIN, step -1 give start 4 and end -1, the whole axis reversed.
    if (step > 0) out[a] = {std::clamp<int64_t>(s, 0, dim), std::clamp<int64_t>(e, 0, dim), step};
    else out[a] = {std::clamp<int64_t>(s, -1, dim - 1), std::clamp<int64_t>(e, -1, dim - 1), step};
  }
  return out;
}

bool FoldsOnly(const std::string& op_type) {
  // True when op_type has an evaluator here and no entry in ConverterTable, so such a node can be
  // handled only by folding.
  return evaluators().count(op_type) && !ConverterTable().count(op_type);
}

// Returns true once the node's single output has been emitted as a constant; false leaves the node
// for its converter.
bool FoldNode(NodeCtx& c) {
  auto it = evaluators().find(c.node().op_type());
  // A node is tried only when its op is in the table and it has exactly one output and at least
  // one input.
  if (it == evaluators().end() || c.outputCount() != 1 || c.inputCount() == 0) return false;
  Inputs in;
  for (size_t i = 0; i < c.inputCount(); ++i) {
    const Constant* k = c.hasInput(i) ? c.constant(i) : nullptr;
    // A present input that is not a constant, or whose element type folds rejects, stops the fold.
    // Absent inputs are kept as null.
    if (c.hasInput(i) && (!k || !folds(k->elem_type))) return false;
    in.push_back(k);
  }
  // Optional inputs left out are null; only Slice has any.
  while (!in.empty() && !in.back()) in.pop_back();
  // Trailing absent inputs have been dropped, so a null left here sits in the middle. Slice with
  // steps but no axes, for one, is then not folded.
  for (const Constant* k : in)
    if (!k) return false;
  // The input count is checked against the table's range before the evaluator indexes into in.
  c.expectInputs(it->second.min, it->second.max);
  try {
    // NotFolded, from a size limit or an unfolded Cast target, is the only exception caught here,
    // and it turns into false.
    Constant result = it->second.eval(c, in);
    c.emitConstant(0, std::move(result));
  } catch (const NotFolded&) {
    return false;
  }
  return true;
}

}  // namespace norvik::parser::onnx_import
