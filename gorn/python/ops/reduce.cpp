/*
 * Binds the six reduction operators to Python classes through OpBinding, with each bind_* function
 * handing its operator type and class name to one of two templates. Argmax, Argmin, Max and Min
 * take their constructor, properties and docstrings from the operator's attribute tables. Mean and
 * Sum instead get three explicit constructors: from input alone, from one int64 dimension, or from
 * an array of dimensions, the last two taking keepdim as a keyword.
 */
#include "bind.h"
#include "norvik/gorn/ops/reduce.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

constexpr DocLayout kDoc{5, 12};

// Argmax, Argmin, Max, Min: __init__(input, dim=None, keepdim=False).
template <typename H>
void bindIndexReduction(py::module_& m, const char* name) {
  OpBinding<H>(m, name).withAttrs(kDoc).finish();
}

// Mean and Sum: over every dimension, one dimension, or a sequence of them (64-bit items).
template <typename H>
void bindListReduction(py::module_& m, const char* name) {
  using B = OpBinding<H>;
  // Built once so that both dimension overloads carry the same attribute docstring.
  const std::string doc = B::AttrsDoc(kDoc);
  B(m, name)
      .ctor([](const Value& input) { return H(input); }, py::arg("input"), ParamDoc(kDoc, {{"input", "输入"}}).c_str())
      .ctor([](const Value& input, int64_t dim, bool keepdim) { return H(input, dim, keepdim); }, py::arg("input"),
            py::arg("dim"), B::keyword("keepdim"), doc.c_str())
      .ctor([](const Value& input, const Array<int64_t>& dim, bool keepdim) { return H(input, dim, keepdim); },
            py::arg("input"), py::arg("dim"), B::keyword("keepdim"), doc.c_str())
      .finish();
}

}  // namespace

void bind_argmax(py::module_& m) { bindIndexReduction<Argmax>(m, "Argmax"); }
void bind_argmin(py::module_& m) { bindIndexReduction<Argmin>(m, "Argmin"); }
void bind_max(py::module_& m) { bindIndexReduction<Max>(m, "Max"); }
void bind_min(py::module_& m) { bindIndexReduction<Min>(m, "Min"); }
void bind_mean(py::module_& m) { bindListReduction<Mean>(m, "Mean"); }
void bind_sum(py::module_& m) { bindListReduction<Sum>(m, "Sum"); }

}  // namespace norvik::gorn
