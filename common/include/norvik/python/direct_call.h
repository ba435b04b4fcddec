#pragma once

// A hot bound method's plain call form served ahead of pybind11's dispatcher.
//
//   Network& addOp(Network& self, const Operation& op) { return self.addOp(op); }
//   cls.def("addOp", &addOp, py::arg("op"), ...);
//   python::serveDirectly<&addOp>(cls, "addOp");
//
// replaces the C entry of the method's own function record, so that the Python function
// object, its name, docstring and signature stay as they are. A call with every argument by
// position, each converted by its caster without implicit conversions, runs Fn at once,
// without the dispatcher's argument vectors and its overload bookkeeping. Any other call
// (keywords, another count, an argument the casters refuse or one never constructed) goes
// to the dispatcher unchanged, which converts, calls and raises as it always does.
// An exception from Fn is translated by the registered translators, as the dispatcher
// does. A result that is the receiver itself comes back as the receiver's Python object,
// which is what the dispatcher's look-up among the registered instances finds; any other
// result is cast with the record's return value policy. The record does not show
// keep_alive or call_guard: a method bound with either must not be served this way, nor
// one whose Fn converts Python objects itself.

#include <pybind11/pybind11.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "norvik/python/caster.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace norvik::python {

namespace py = pybind11;

namespace detail {

template <auto Fn>
struct DirectMethod;

template <typename R, typename Self, typename... A, R (*Fn)(Self&, A...)>
struct DirectMethod<Fn> {
  static inline PyCFunctionWithKeywords dispatcher = nullptr;  // pybind11's entry, for every other call
  static inline py::return_value_policy policy = py::return_value_policy::automatic;
  static inline PyTypeObject* selfType = nullptr;  // the receiver's registered class
  static constexpr size_t kArgs = 1 + sizeof...(A);
  // Bound classes only: their casters load without conversion and keep no temporaries, so
  // the call needs no frame of the dispatcher's loader life support.
  static_assert((std::is_base_of_v<py::detail::type_caster_generic, py::detail::make_caster<Self>> && ... &&
                 std::is_base_of_v<py::detail::type_caster_generic, py::detail::make_caster<A>>),
                "serveDirectly: every argument must be of a bound class");
  using SelfType = Self;

  static PyObject* entry(PyObject* record, PyObject* args, PyObject* kwargs) {
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == Py_ssize_t{kArgs}) {
      PyObject* result = call(args, std::index_sequence_for<A...>());
      if (result != notServed()) return result;
    }
    return dispatcher(record, args, kwargs);
  }

  static PyObject* notServed() { return reinterpret_cast<PyObject*>(1); }

  template <size_t... I>
  static PyObject* call(PyObject* args, std::index_sequence<I...>) {
    PyObject* own = PyTuple_GET_ITEM(args, 0);
    bool started = false;
    try {
      py::detail::make_caster<Self> self;
      std::tuple<py::detail::make_caster<A>...> casters;
      if (!self.load(own, false) || !(std::get<I>(casters).load(PyTuple_GET_ITEM(args, I + 1), false) && ...))
        return notServed();
      // A never-constructed argument fails its reference conversion (reference_cast_error)
      // before Fn starts: the dispatcher then refuses the call with its usual TypeError.
      // Once Fn has started, nothing is run again: whatever it raises is translated.
      Self& receiver = py::detail::cast_op<Self&>(self);
      auto invoke = [&](auto&&... a) -> R {
        started = true;
        return Fn(receiver, std::forward<decltype(a)>(a)...);
      };
      if constexpr (std::is_same_v<R, Self&>) {
        Self& result = invoke(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...);
        if (&result == &receiver && Py_TYPE(own) == selfType) {
          Py_INCREF(own);
          return own;
        }
        return py::detail::make_caster<R>::cast(result, resultPolicy(), own).ptr();
      } else {
        return py::detail::make_caster<R>::cast(invoke(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...),
                                                resultPolicy(), own)
            .ptr();
      }
    } catch (py::reference_cast_error&) {
      if (!started) return notServed();
      py::detail::try_translate_exceptions();
      return nullptr;
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation runs through, as the dispatcher lets it
#endif
    } catch (...) {
      py::detail::try_translate_exceptions();
      return nullptr;
    }
  }

  static py::return_value_policy resultPolicy() { return py::detail::return_value_policy_override<R>::policy(policy); }
};

}  // namespace detail

// Serves the plain call form of the method `name` of `cls`, bound as Fn with no other
// overload, ahead of the dispatcher (see above). Fn takes the receiver by reference.
template <auto Fn>
void serveDirectly(py::handle cls, const char* name) {
  using D = detail::DirectMethod<Fn>;
  py::handle fn = py::detail::get_function(py::getattr(cls, name));
  if (!fn || !PyCFunction_Check(fn.ptr())) py::pybind11_fail(std::string("serveDirectly: ") + name + " is no bound function");
  auto cap = py::reinterpret_borrow<py::object>(PyCFunction_GET_SELF(fn.ptr()));
  if (!py::isinstance<py::capsule>(cap) || !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(cap)))
    py::pybind11_fail(std::string("serveDirectly: ") + name + " has no function record");
  const auto* rec = py::reinterpret_borrow<py::capsule>(cap).get_pointer<py::detail::function_record>();
  // Keyword-only arguments and arguments that refuse None change what the dispatcher
  // accepts: such a method is not served.
  const auto first = rec->args.begin() + (rec->args.empty() ? 0 : 1);  // after the receiver
  const bool plain_args =
      std::all_of(first, rec->args.end(), [](const py::detail::argument_record& a) { return a.none; });
  if (rec->next != nullptr || !rec->is_method || rec->nargs != D::kArgs || rec->nargs_pos != D::kArgs ||
      !plain_args || rec->has_args || rec->has_kwargs || rec->def == nullptr || rec->def->ml_flags != (METH_VARARGS | METH_KEYWORDS) || D::dispatcher != nullptr)
    py::pybind11_fail(std::string("serveDirectly: ") + name + " is not one plain method form");
  D::dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(rec->def->ml_meth));
  D::policy = rec->policy;
  const auto* info = py::detail::get_type_info(typeid(std::remove_cv_t<typename D::SelfType>));
  if (info == nullptr) py::pybind11_fail(std::string("serveDirectly: the receiver of ") + name + " is not registered");
  D::selfType = info->type;
  rec->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&D::entry));
}

}  // namespace norvik::python
