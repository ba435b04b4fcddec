#pragma once

// The operator binding template: one Python class per operator, built from the node's
// attribute table. An operator's registration is its constructor forms and the layout of
// their docstrings:
//
//   OpBinding<ClampScalar>(m, "ClampScalar").withAttrs({5, 12}).finish();
//
// registers the class (base Operation), __init__(), the constructor forms in the order
// given, one property per attribute whose row asks for one (read-write or read-only, as
// the row says; docstring from the row), type_key, clone, the down-cast __init__(parent),
// Init() and the alias, in this order. The docstring of a form lists its parameters, each
// attribute by its row's text (AttrDef::param, else the property docstring), laid out as
// DocLayout says: {5, 12} is five tabs before each line, the texts at column 12. A form of
// another shape is a function returning the handle:
//
//   OpBinding<Maximum>(m, "Maximum")
//       .ctor([](const Value& lhs, const Value& rhs) { return Maximum(lhs, rhs); },
//             py::arg("lhs"), py::arg("rhs"), doc)
//       .finish();
//
// A 32-bit float attribute takes a Python float narrowed to 32 bits (+-inf beyond the
// float range, never an undefined conversion).
//
// Argument conversion of the constructor forms: a list of int (an Array<int64_t>
// attribute) takes signed 32-bit elements and widens them, while its property setter
// takes 64-bit ones; an operator's list of input values fails the overload softly for an
// object without a length, so that the down-cast constructor is tried next.
//
// Enumerations used as attribute types are registered with bindOpEnum before the class.
//
// A constructor form of another shape is a table of its parameters (see `form`):
//
//   .form(5, Operand<Value>("input", "输入"), Operand<Value>("weights", "卷积的权重"),
//         Operand<Optional<Value>>("bias", "卷积的偏置"),
//         Keyword<0, 1>("stride", "卷积滑动步长，宽度和高度相同"), ...,
//         Row<6>(), Defaulted<8>())
//
// registers __init__(input, weights, bias, stride, ..., dilation_width, groups=1): the
// value arguments become the inputs, `stride` fills rows 0 and 1, row 6 keeps its name.

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "attr_value.h"
#include "norvik/gorn/op_node.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace py = pybind11;

// A constructor keyword whose default is known only when the class is registered: with a
// value it is a keyword with that default, without one a keyword that must be given.
struct OpArg : py::arg_v {
  OpArg(const char* name, py::object value, const char* descr = nullptr)
      : py::arg_v(name, std::move(value), descr) {}
};

// Text that must outlive a registration call (the binding layer copies it then).
inline const char* keptText(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text)).c_str();
}

// A constructor's list of ints for an Array<int64_t> attribute: every item must fit a
// signed 32-bit int and is widened (property setters take the full 64-bit range).
struct IntList32 {
  Array<int64_t> value;
};

// A constructor's list of input values.
struct ValueList {
  Array<Value> value;
};

// An enumeration E that has no Python class of its own, given as a member of the Python
// enumeration of P (which has the same members); the value carries over. Signatures show
// P's Python class, or Name::name when P is registered only later.
struct EnumByValueDefaultName {};
template <typename E, typename P, typename Name = EnumByValueDefaultName>
struct EnumByValue {
  E value;
};

}  // namespace norvik::gorn

namespace pybind11::detail {

template <>
struct process_attribute<norvik::gorn::OpArg> : process_attribute_default<norvik::gorn::OpArg> {
  static void init(const norvik::gorn::OpArg& a, function_record* r) {
    if (a.value)
      process_attribute<arg_v>::init(a, r);
    else
      process_attribute<arg>::init(a, r);
  }
};

// Any sequence but str and bytes whose length can be read; anything else (an operator
// object has __getitem__ but no length) fails the overload without raising.
inline bool constructorSequence(handle src, sequence& out) {
  if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
  if (PySequence_Size(src.ptr()) < 0) {
    PyErr_Clear();
    return false;
  }
  out = reinterpret_borrow<sequence>(src);
  return true;
}

template <>
struct type_caster<norvik::gorn::IntList32> {
  PYBIND11_TYPE_CASTER(norvik::gorn::IntList32, const_name("list[int]"));

  bool load(handle src, bool convert) {
    sequence seq;
    if (!constructorSequence(src, seq)) return false;
    std::vector<int64_t> items;
    items.reserve(seq.size());
    for (auto item : seq) {
      make_caster<int32_t> sub;
      if (!sub.load(item, convert)) return false;
      items.push_back(cast_op<int32_t>(sub));
    }
    value.value = norvik::gorn::Array<int64_t>(items);
    return true;
  }

  static handle cast(const norvik::gorn::IntList32& src, return_value_policy policy, handle parent) {
    return make_caster<norvik::gorn::Array<int64_t>>::cast(src.value, policy, parent);
  }
};

template <typename E, typename P, typename Name>
struct type_caster<norvik::gorn::EnumByValue<E, P, Name>> {
  using T = norvik::gorn::EnumByValue<E, P, Name>;
  static constexpr auto nameOf() {
    if constexpr (std::is_same_v<Name, norvik::gorn::EnumByValueDefaultName>)
      return make_caster<P>::name;
    else
      return Name::name;
  }
  PYBIND11_TYPE_CASTER(T, nameOf());

  bool load(handle src, bool convert) {
    make_caster<P> sub;
    if (!sub.load(src, convert)) return false;
    value.value = static_cast<E>(static_cast<std::underlying_type_t<P>>(cast_op<P&>(sub)));
    return true;
  }
  static handle cast(const T& src, return_value_policy policy, handle parent) {
    return make_caster<P>::cast(static_cast<P>(static_cast<std::underlying_type_t<E>>(src.value)), policy, parent);
  }
};

template <>
struct type_caster<norvik::gorn::ValueList> {
  PYBIND11_TYPE_CASTER(norvik::gorn::ValueList, const_name("list[") + make_caster<norvik::gorn::Value>::name +
                                                    const_name("]"));

  bool load(handle src, bool convert) {
    sequence seq;
    if (!constructorSequence(src, seq)) return false;
    std::vector<norvik::gorn::Value> items;
    items.reserve(seq.size());
    for (auto item : seq) {
      make_caster<norvik::gorn::Value> sub;
      if (!sub.load(item, convert)) return false;
      auto* v = static_cast<norvik::gorn::Value*>(sub.value);
      if (v == nullptr) return false;  // None, or an instance never constructed
      items.push_back(*v);
    }
    value.value = norvik::gorn::Array<norvik::gorn::Value>(items);
    return true;
  }

  static handle cast(const norvik::gorn::ValueList& src, return_value_policy policy, handle parent) {
    return make_caster<norvik::gorn::Array<norvik::gorn::Value>>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

// A docstring of several lines: each line after a newline and `tabs` tab characters, and
// after the last line a newline and `tabs` tab characters.
inline std::string IndentedDoc(int tabs, std::initializer_list<const char*> lines) {
  const std::string indent = "\n" + std::string(static_cast<size_t>(tabs), '\t');
  std::string out;
  for (const char* line : lines) out += indent + line;
  return out + indent;
}

// Registers the attribute enumeration E as the strict Python enumeration `name` (a
// member equals only members of E; no ordering; an int is refused where E is taken), its
// members from EnumNames<E>() in order with the docstrings given, exports the members into
// the module, and lets them travel by key as themselves.
template <typename E>
py::enum_<E> bindOpEnum(py::module_& m, const char* name, const char* doc, std::initializer_list<const char*> member_docs) {
  if (member_docs.size() != EnumNames<E>().size()) py::pybind11_fail(std::string(name) + ": one docstring per member expected");
  py::enum_<E> e(m, name, doc);
  auto d = member_docs.begin();
  for (const auto& entry : EnumNames<E>()) e.value(entry.name, static_cast<E>(entry.value), *d++);
  e.export_values();
  registerAttrEnum<E>(e);
  return e;
}

// ---- parameters of a constructor form ---------------------------------------------------
// Each carries its keyword and the text that describes it in the form's docstring.

// A value argument: it becomes the node's next input. V is Value or Optional<Value> (an
// empty optional, None from Python, adds no input).
template <typename V>
struct Operand {
  Operand(const char* n, const char* t) : name(n), text(t) {}
  const char* name;
  const char* text;
};

// A keyword whose one value goes to every attribute row I... (rows of one type), as a
// short form spreads one stride over all axes or one pad over several sides. Required.
template <size_t... I>
struct Keyword {
  static_assert(sizeof...(I) > 0, "a keyword feeds at least one attribute row");
  Keyword(const char* n, const char* t) : name(n), text(t) {}
  const char* name;
  const char* text;
};

// Attribute row I under its own name, required. Its docstring text is the row's property
// docstring without the default note ("，默认为..." and what follows).
template <size_t I>
struct Row {};

// Attribute row I under its own name, with the row's default; described by the row's text.
template <size_t I>
struct Defaulted {};

namespace detail {

// The attribute rows a form parameter feeds.
template <typename P>
struct FormRows {
  static constexpr std::array<size_t, 0> rows{};
};
template <size_t... I>
struct FormRows<Keyword<I...>> {
  static constexpr std::array<size_t, sizeof...(I)> rows{I...};
};
template <size_t I>
struct FormRows<Row<I>> {
  static constexpr std::array<size_t, 1> rows{I};
};
template <size_t I>
struct FormRows<Defaulted<I>> {
  static constexpr std::array<size_t, 1> rows{I};
};

template <typename... P>
constexpr size_t kFormRowCount = (FormRows<P>::rows.size() + ... + 0);

// True when the parameters feed rows 0 .. n-1, each exactly once.
template <typename... P>
constexpr bool formCoversLeadingRows() {
  constexpr size_t n = kFormRowCount<P...>;
  std::array<int, n + 1> seen{};
  bool ok = true;
  auto mark = [&](const auto& rows) {
    for (size_t r : rows) {
      if (r >= n || seen[r] != 0) ok = false;
      if (r < n) seen[r] = 1;
    }
  };
  (mark(FormRows<P>::rows), ...);
  return ok;
}

}  // namespace detail

// How a constructor docstring is laid out: every line after `indent` tabs, and in each
// parameter line ":param\t<name>:" padded with tabs to `column` (tab width 4, at least one
// tab), then the text.
struct DocLayout {
  int indent;
  int column;
};

// A constructor docstring: the title line, then one line per parameter (name, text).
inline std::string ParamDoc(DocLayout layout, const std::vector<std::pair<std::string, std::string>>& params,
                            const char* title = "构造函数") {
  const std::string tabs(static_cast<size_t>(layout.indent), '\t');
  const size_t column = static_cast<size_t>(layout.column);
  std::string out = "\n" + tabs + title + "\n";
  for (const auto& [name, text] : params) {
    size_t width = name.size() + 1;
    size_t pad = width >= column ? 1 : (column - width + 3) / 4;
    out += tabs + ":param\t" + name + ":" + std::string(pad, '\t') + text + "\n";
  }
  return out + tabs;
}

// The parameter texts of the forms of form() start at this column.
inline constexpr int kFormColumn = 24;

template <typename H>
class OpBinding {
  using X = typename H::ContainerType;
  using Table = std::decay_t<decltype(X::Attrs())>;
  static constexpr size_t kAttrs = std::tuple_size_v<Table>;
  template <size_t I>
  using AttrT = typename std::tuple_element_t<I, Table>::Type;
  // Numbers and enumerations by value (32-bit floats narrowed explicitly), handles by
  // reference.
  template <typename T>
  using ArgT = std::conditional_t<std::is_same_v<T, float>, python::Float32,
                                  std::conditional_t<std::is_base_of_v<ObjectRef, T>, const T&, T>>;
  // Constructor arguments: lists of int as 32-bit elements.
  template <typename T>
  using CtorArgT = std::conditional_t<std::is_same_v<T, Array<int64_t>>, IntList32, ArgT<T>>;
  // The handle's own constructor when the class declares one (a library constructor that
  // checks its arguments), otherwise the generic MakeOp.
  template <typename In, typename... A>
  static H construct(const In& inputs, const A&... attrs) {
    if constexpr (std::is_constructible_v<H, const In&, const A&...>)
      return H(inputs, attrs...);
    else
      return MakeOp<H>(inputs, attrs...);
  }
  // The nodes of the object defaults of the keywords, row by row (null for the others).
  using Defaults = std::array<const Object*, kAttrs == 0 ? 1 : kAttrs>;

 public:
  OpBinding(py::module_& m, const char* name, const char* default_init_doc = python::kDefaultInitDoc)
      : module_(m), name_(name), cls_(m, name) {
    python::bind_default_init<H>(cls_, default_init_doc);
    registerOpAttrRows(X::RuntimeTypeIndex(), attrRows(std::make_index_sequence<kAttrs>()));
  }

  // The docstring of a form that takes the input and every attribute: the input described
  // as 输入, each attribute by its row's text.
  static std::string AttrsDoc(DocLayout layout) {
    std::vector<std::pair<std::string, std::string>> params{{"input", "输入"}};
    forEachAttr(X::Attrs(), [&](const auto& row) { params.emplace_back(row.name, row.paramText()); });
    return ParamDoc(layout, params);
  }

  // __init__(input): the attributes keep their Init values. A call with exactly one
  // gorn.Value by position is served before the overload dispatch (see OneValueInit).
  OpBinding& inputOnly(DocLayout layout) { return inputOnly(ParamDoc(layout, {{"input", "输入"}}).c_str()); }
  OpBinding& inputOnly(const char* doc) {
    cls_.def(py::init([](const Value& input) { return new H(construct(input)); }), py::arg("input"), doc);
    one_value_init_ = true;
    return *this;
  }

  // __init__(input, <every attribute in table order>): each keyword's default is that of
  // its table row; rows without one, and the attributes named in `required`, have none.
  OpBinding& withAttrs(DocLayout layout, std::initializer_list<const char*> required = {}) {
    return withAttrs(AttrsDoc(layout).c_str(), required);
  }
  OpBinding& withAttrs(const char* doc, std::initializer_list<const char*> required = {}) {
    checkRequired(required);
    defineWithAttrs<Value, false>("input", doc, std::make_index_sequence<kAttrs>(), required);
    return *this;
  }

  // __init__(inputs, <every attribute in table order>): a list of input values, then the
  // attributes as in withAttrs.
  OpBinding& withInputList(DocLayout layout, std::initializer_list<const char*> required = {}) {
    return withInputList(AttrsDoc(layout).c_str(), required);
  }
  OpBinding& withInputList(const char* doc, std::initializer_list<const char*> required = {}) {
    checkRequired(required);
    defineWithAttrs<ValueList, false>("inputs", doc, std::make_index_sequence<kAttrs>(), required);
    return *this;
  }

  // __init__(input, <every attribute in table order>) taking its arguments by position
  // only (no keywords, no defaults).
  OpBinding& positional(DocLayout layout) { return positional(AttrsDoc(layout).c_str()); }
  OpBinding& positional(const char* doc) {
    defineWithAttrs<Value, true>("input", doc, std::make_index_sequence<kAttrs>(), {});
    return *this;
  }

  // The attributes get no properties (they are reached by key only).
  OpBinding& withoutProperties() {
    properties_ = false;
    return *this;
  }

  // A constructor form from its parameter table: the value arguments become the inputs in
  // order, the keywords fill the first N attribute rows (each exactly once; the later rows
  // keep their initial values). The docstring lists the parameters with their texts,
  // indented by `indent` tabs.
  template <typename... P>
  OpBinding& form(int indent, const P&... params) {
    static_assert(detail::formCoversLeadingRows<P...>(), "a form feeds the first N attribute rows, each once");
    std::vector<std::pair<std::string, std::string>> lines;
    (lines.emplace_back(FormParam<P>::name(params), FormParam<P>::text(params)), ...);
    std::string doc = ParamDoc({indent, kFormColumn}, lines);
    Defaults defaults{};
    // The keywords first: making their object defaults fills `defaults`.
    std::tuple<decltype(FormParam<P>::arg(params, defaults))...> args{FormParam<P>::arg(params, defaults)...};
    std::apply(
        [&](auto&... a) {
          cls_.def(py::init([defaults](typename FormParam<P>::Arg... values) {
                     Array<Value> inputs;
                     LeadingAttrs<detail::kFormRowCount<P...>> attrs;
                     (FormParam<P>::apply(inputs, attrs, values, defaults), ...);
                     return std::apply([&](auto&... attr) { return new H(construct(inputs, attr...)); }, attrs);
                   }),
                   a..., doc.c_str());
        },
        args);
    return *this;
  }

  // A constructor form of any shape: `make` takes the converted arguments and returns the
  // operator handle; `extra` are the keywords (py::arg, keyword()) and the docstring.
  // Without keywords the arguments are positional only.
  template <typename F, typename... Extra>
  OpBinding& ctor(F&& make, const Extra&... extra) {
    defineCtor(std::forward<F>(make), &std::decay_t<F>::operator(), extra...);
    return *this;
  }

  // The keyword of attribute `name` with the default of its row (not for an object
  // default made per call), for a form of ctor().
  static OpArg keyword(const char* name) { return keywordOf(name, std::make_index_sequence<kAttrs>()); }

  // The class, for members of other shapes (registered between the above).
  py::class_<H, Operation>& cls() { return cls_; }

  // Properties, the common members, Init and the alias.
  void finish(const char* alias = nullptr) {
    if (properties_) defineProperties(std::make_index_sequence<kAttrs>());
    python::bind_handle_basics<H>(cls_);
    python::bind_init<H>(cls_);
    if (one_value_init_) OneValueInit::install(cls_);
    if (alias) module_.attr(alias) = cls_;
  }

 private:
  template <size_t... I>
  static bool hasAttr(const char* name, std::index_sequence<I...>) {
    return ((std::string(std::get<I>(X::Attrs()).name) == name) || ... || false);
  }

  void checkRequired(std::initializer_list<const char*> required) const {
    for (const char* name : required)
      if (!hasAttr(name, std::make_index_sequence<kAttrs>()))
        py::pybind11_fail(std::string(name_) + ": no attribute " + name + " to require");
  }

  // The keyword of row I: with the row's default as a Python object, or without one. An
  // object default is made once here; its node is recorded so that a call that receives
  // it gets a new one (no two operators share a default object).
  template <size_t I>
  static OpArg argFor(std::initializer_list<const char*> required, Defaults& defaults) {
    const auto& row = std::get<I>(X::Attrs());
    bool forced = std::any_of(required.begin(), required.end(),
                              [&](const char* n) { return std::string(n) == row.name; });
    py::object value;
    const char* descr = nullptr;  // an object default shows its text in the signature
    if (!forced) {
      value = std::visit(
          [&](const auto& d) -> py::object {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, std::monostate>) {
              return py::object();
            } else if constexpr (std::is_same_v<D, NoneDefault>) {
              return py::none();
            } else if constexpr (std::is_same_v<D, EnumDefault<AttrT<I>>>) {
              return py::cast(d.value);
            } else if constexpr (std::is_same_v<D, MadeDefault>) {
              if constexpr (std::is_base_of_v<ObjectRef, AttrT<I>>) {
                AttrT<I> made = row.make();
                defaults[I] = made.get();
                descr = keptText(made.toString());
                return py::cast(std::move(made));
              } else {
                return py::cast(row.make());
              }
            } else {
              return py::cast(d);
            }
          },
          row.default_value);
    }
    return OpArg(row.name, std::move(value), descr);
  }

  template <size_t... I>
  static OpArg keywordOf(const char* name, std::index_sequence<I...>) {
    std::optional<OpArg> out;
    Defaults defaults{};
    ((std::string(std::get<I>(X::Attrs()).name) == name ? (void)out.emplace(argFor<I>({}, defaults)) : (void)0), ...);
    if (!out) py::pybind11_fail(std::string("no attribute ") + name);
    for (const Object* made : defaults)
      if (made) py::pybind11_fail(std::string(name) + ": an object default is made per call, not by keyword()");
    return *out;
  }

  template <typename F, typename C, typename R, typename... Args, typename... Extra>
  void defineCtor(F&& make, R (C::*)(Args...) const, const Extra&... extra) {
    cls_.def(py::init([make = std::forward<F>(make)](Args... args) { return new H(make(std::forward<Args>(args)...)); }),
             extra...);
  }

  // The argument as the library constructor takes it.
  template <size_t I, typename A>
  static decltype(auto) unwrap(const A& arg, const Defaults& defaults) {
    if constexpr (std::is_same_v<A, IntList32> || std::is_same_v<A, ValueList> || std::is_same_v<A, python::Float32>) {
      return arg.value;
    } else if constexpr (std::is_base_of_v<ObjectRef, A>) {
      const auto& row = std::get<I>(X::Attrs());
      if (row.make != nullptr && arg.get() != nullptr && arg.get() == defaults[I]) return A(row.make());
      return A(arg);
    } else {
      return arg;
    }
  }

  template <size_t>
  using OpArgFor = OpArg;

  template <typename First, bool kPositional, size_t... I>
  void defineWithAttrs(const char* first, const char* doc, std::index_sequence<I...>,
                       std::initializer_list<const char*> required) {
    Defaults defaults{};
    if constexpr (kPositional) {
      cls_.def(py::init(constructor<First, I...>(defaults)), doc);
    } else {
      // The keywords first: making their object defaults fills `defaults`.
      std::tuple<OpArgFor<I>...> args{argFor<I>(required, defaults)...};
      std::apply([&](auto&... a) { cls_.def(py::init(constructor<First, I...>(defaults)), py::arg(first), a..., doc); },
                 args);
    }
  }

  template <typename First, size_t... I>
  static auto constructor(const Defaults& defaults) {
    return [defaults](const First& inputs, CtorArgT<AttrT<I>>... attrs) {
      if constexpr (std::is_same_v<First, ValueList>)
        return new H(construct(inputs.value, unwrap<I>(attrs, defaults)...));
      else
        return new H(construct(inputs, unwrap<I>(attrs, defaults)...));
    };
  }

  // The attribute values of rows 0 .. N-1, in table order.
  template <size_t N, typename Seq = std::make_index_sequence<N>>
  struct LeadingAttrsOf;
  template <size_t N, size_t... I>
  struct LeadingAttrsOf<N, std::index_sequence<I...>> {
    using type = std::tuple<AttrT<I>...>;
  };
  template <size_t N>
  using LeadingAttrs = typename LeadingAttrsOf<N>::type;

  // One parameter of a form: its C++ argument type, its keyword and what it feeds.
  template <typename P>
  struct FormParam;
  template <typename V>
  struct FormParam<Operand<V>> {
    static_assert(std::is_same_v<V, Value> || std::is_same_v<V, Optional<Value>>, "an operand is a value");
    using Arg = std::conditional_t<std::is_same_v<V, Value>, const Value&, V>;
    static const char* name(const Operand<V>& p) { return p.name; }
    static std::string text(const Operand<V>& p) { return p.text; }
    static OpArg arg(const Operand<V>& p, Defaults&) { return OpArg(p.name, py::object()); }
    template <typename Attrs>
    static void apply(Array<Value>& inputs, Attrs&, Arg v, const Defaults&) {
      if constexpr (std::is_same_v<V, Value>)
        inputs.push_back(v);
      else if (v.has_value())
        inputs.push_back(v.value());
    }
  };
  template <size_t I0, size_t... I>
  struct FormParam<Keyword<I0, I...>> {
    static_assert((std::is_same_v<AttrT<I0>, AttrT<I>> && ...), "a keyword feeds rows of one type");
    using Arg = CtorArgT<AttrT<I0>>;
    static const char* name(const Keyword<I0, I...>& p) { return p.name; }
    static std::string text(const Keyword<I0, I...>& p) { return p.text; }
    static OpArg arg(const Keyword<I0, I...>& p, Defaults&) { return OpArg(p.name, py::object()); }
    template <typename Attrs>
    static void apply(Array<Value>&, Attrs& attrs, Arg v, const Defaults& defaults) {
      std::get<I0>(attrs) = unwrap<I0>(v, defaults);
      ((std::get<I>(attrs) = unwrap<I>(v, defaults)), ...);
    }
  };
  template <size_t I>
  struct FormParam<Row<I>> : FormParam<Keyword<I>> {
    static const char* name(const Row<I>&) { return std::get<I>(X::Attrs()).name; }
    static std::string text(const Row<I>&) {
      std::string doc = std::get<I>(X::Attrs()).docstring;
      return doc.substr(0, doc.find("，默认为"));
    }
    static OpArg arg(const Row<I>&, Defaults&) { return OpArg(std::get<I>(X::Attrs()).name, py::object()); }
  };
  template <size_t I>
  struct FormParam<Defaulted<I>> : FormParam<Keyword<I>> {
    static const char* name(const Defaulted<I>&) { return std::get<I>(X::Attrs()).name; }
    static std::string text(const Defaulted<I>&) { return std::get<I>(X::Attrs()).paramText(); }
    static OpArg arg(const Defaulted<I>&, Defaults& defaults) {
      if (!std::get<I>(X::Attrs()).hasDefault())
        py::pybind11_fail(std::string(std::get<I>(X::Attrs()).name) + ": the row has no default");
      return argFor<I>({}, defaults);
    }
  };

  // The class's attribute rows for getAttr and setAttr: each row's field read and written
  // directly, unless the class reads or assigns attributes its own way (then the
  // reflection runs).
  template <size_t... I>
  static OpAttrRows attrRows(std::index_sequence<I...>) {
    constexpr bool own_get = detail::IsOpNodeBase<detail::MemberClass<decltype(&X::getAttr)>>::value;
    constexpr bool own_set = detail::IsOpNodeBase<detail::MemberClass<decltype(&X::setAttr)>>::value;
    OpAttrRows out;
    (out.rows.push_back(OpAttrRow{std::get<I>(X::Attrs()).name, own_get ? &getRow<I> : nullptr,
                                  own_set ? &setRow<I> : nullptr}),
     ...);
    return out;
  }

  template <size_t I>
  static py::object getRow(const OperationNode* node) {
    return attrToPython(static_cast<const X*>(node)->*(std::get<I>(X::Attrs()).field));
  }

  template <size_t I>
  static bool setRow(OperationNode* node, AttrValue& value) {
    return attrFromValue(static_cast<X*>(node)->*(std::get<I>(X::Attrs()).field), value);
  }

  template <size_t... I>
  void defineProperties(std::index_sequence<I...>) {
    (defineProperty<I>(), ...);
  }

  // Reads and writes the node's field in place; no bound check (checkBound does that).
  // An undefined handle raises gorn.Error.
  template <size_t I>
  void defineProperty() {
    const auto& row = std::get<I>(X::Attrs());
    if (row.access == AttrAccess::kNone) return;
    using T = AttrT<I>;
    auto field = row.field;
    std::string where = std::string(name_) + "::" + row.name;
    auto getter = [field, where](const H& self) -> T {
      const T& value = self.node(where.c_str())->*field;
      // A list attribute whose array is undefined (a file may say so) has no list to give.
      if constexpr (detail::IsArray<T>::value)
        if (!value.defined()) throw Error(where + ": undefined array");
      return value;
    };
    if (row.access == AttrAccess::kReadOnly) {
      cls_.def_property_readonly(row.name, getter, row.docstring);
      return;
    }
    cls_.def_property(
        row.name, getter,
        [field, where](const H& self, ArgT<T> value) {
          if constexpr (std::is_same_v<T, float>)
            self.node(where.c_str())->*field = value.value;
          else
            self.node(where.c_str())->*field = value;
        },
        row.docstring);
  }

  // The class's type slot for construction, in front of its __init__: `Op(x)` with x a
  // constructed gorn.Value (exactly that class) builds the operator directly, as the
  // inputOnly form does, without pybind11's two-pass dispatch over all forms and its
  // per-call argument vectors. Every other call, and any failure, goes to __init__
  // unchanged (which raises its own errors). Assigning __init__ on the class later
  // replaces the slot again.
  struct OneValueInit {
    static inline PyTypeObject* cls = nullptr;
    static inline const py::detail::type_info* info = nullptr;
    static inline PyTypeObject* value_cls = nullptr;
    static inline const py::detail::type_info* value_info = nullptr;
    static inline initproc next = nullptr;  // the slot that calls the class's __init__, every form

    static void install(py::class_<H, Operation>& c) {
      cls = reinterpret_cast<PyTypeObject*>(c.ptr());
      info = py::detail::get_type_info(typeid(H));
      value_info = py::detail::get_type_info(typeid(Value));
      if (info == nullptr || value_info == nullptr) py::pybind11_fail("OneValueInit: class not registered");
      value_cls = value_info->type;
      next = cls->tp_init;
      cls->tp_init = &slot;
    }

    // Builds the operator into `self`; false when the call is not the served form.
    static bool direct(PyObject* self, PyObject* args, PyObject* kwargs) {
      if (Py_TYPE(self) != cls || PyTuple_GET_SIZE(args) != 1 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0))
        return false;
      PyObject* arg = PyTuple_GET_ITEM(args, 0);
      if (Py_TYPE(arg) != value_cls) return false;
      auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(info, false);
      auto in = reinterpret_cast<py::detail::instance*>(arg)->get_value_and_holder(value_info, false);
      if (!v_h.inst || v_h.value_ptr() != nullptr || v_h.instance_registered() || !in.holder_constructed())
        return false;
      try {
        v_h.value_ptr() = new H(construct(*static_cast<const Value*>(in.value_ptr())));
        // What the dispatcher does after a constructor: the holder, the instance registry.
        info->init_instance(v_h.inst, nullptr);
        return true;
      } catch (...) {
        return false;  // __init__ runs the same form again and raises what it raises
      }
    }

    static int slot(PyObject* self, PyObject* args, PyObject* kwargs) {
      return direct(self, args, kwargs) ? 0 : next(self, args, kwargs);
    }
  };

  py::module_& module_;
  const char* name_;
  py::class_<H, Operation> cls_;
  bool properties_ = true;
  bool one_value_init_ = false;
};

// An operator whose one constructor form takes two operands, lhs and rhs (H(lhs, rhs)).
template <typename H>
void bindBinary(py::module_& m, const char* name, const char* doc) {
  OpBinding<H>(m, name)
      .ctor([](const Value& lhs, const Value& rhs) { return H(lhs, rhs); }, py::arg("lhs"), py::arg("rhs"), doc)
      .finish();
}

}  // namespace norvik::gorn
