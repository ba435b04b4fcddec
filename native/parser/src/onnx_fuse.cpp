// Exporter spellings of the system's own activations, found before the nodes are
// converted: x * Sigmoid(x) is SiLU, x * HardSigmoid(x) with alpha 1/6 and beta 1/2 is
// hard-swish, and x * 0.5 * (1 + Erf(x / sqrt 2)) (or Erf(x * 1/sqrt 2), factors in any
// order) is GELU. A chain is one operation only when every value inside it has a single
// reader and is no graph output; the chain's last node then emits the activation and the
// nodes before it are left out.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "norvik/gorn/ops/activation.h"
#include "norvik/utils/error.h"
#include "onnx_graph.h"

namespace norvik::parser::onnx_import {

namespace {

bool onnxDomain(const onnx::NodeProto& n) { return n.domain().empty() || n.domain() == "ai.onnx"; }

// The graph's producers and readers, and its float scalar constants.
class Matcher {
 public:
  explicit Matcher(const Graph& graph) : graph_(graph), g_(*graph.model_graph) {
    for (int i = 0; i < g_.node_size(); ++i) {
      for (const auto& in : g_.node(i).input())
        if (!in.empty()) ++reads_[in];
      for (const auto& out : g_.node(i).output())
        if (!out.empty()) producer_.try_emplace(out, i);
    }
    for (const auto& o : g_.output()) reads_[o.name()] += 2;  // never inside a chain
  }

  // The index of the node of type `op` that produces `name` when nothing else reads the
  // value; -1 otherwise.
  int sole(const std::string& name, const char* op) const {
    auto r = reads_.find(name);
    auto p = producer_.find(name);
    if (r == reads_.end() || r->second != 1 || p == producer_.end()) return -1;
    const onnx::NodeProto& n = g_.node(p->second);
    return n.op_type() == op && onnxDomain(n) && n.output_size() == 1 ? p->second : -1;
  }

  const onnx::NodeProto& node(int i) const { return g_.node(i); }

  // Whether `name` is a float constant of one element (an initializer or a Constant
  // node's value) equal to `want` within the relative tolerance `tol`; its rank raises
  // `rank` (it broadcasts).
  bool scalar(const std::string& name, double want, double tol, int64_t& rank) const {
    double v = 0.0;
    int64_t r = 0;
    if (!read(name, v, r) || std::fabs(v - want) > tol * std::fabs(want)) return false;
    rank = std::max(rank, r);
    return true;
  }

 private:
  bool read(const std::string& name, double& v, int64_t& rank) const {
    auto k = graph_.constants.find(name);
    if (k != graph_.constants.end()) return fromConstant(k->second, v, rank);
    auto p = producer_.find(name);
    if (p == producer_.end()) return false;
    const onnx::NodeProto& n = g_.node(p->second);
    if (n.op_type() != "Constant" || !onnxDomain(n) || n.attribute_size() != 1) return false;
    const onnx::AttributeProto& a = n.attribute(0);
    if (a.name() == "value_float" && a.type() == onnx::AttributeProto::FLOAT) {
      v = a.f();
      rank = 0;
      return true;
    }
    if (a.name() != "value" || a.type() != onnx::AttributeProto::TENSOR) return false;
    try {
      return fromConstant(ReadTensor(a.t(), graph_), v, rank);
    } catch (const Error&) {
      return false;  // the Constant node's converter names the fault
    }
  }

  static bool fromConstant(const Constant& k, double& v, int64_t& rank) {
    if (k.count() != 1) return false;
    if (k.elem_type == onnx::TensorProto::FLOAT) {
      float f;
      std::memcpy(&f, k.block.data(), 4);
      v = f;
    } else if (k.elem_type == onnx::TensorProto::DOUBLE) {
      std::memcpy(&v, k.block.data(), 8);
    } else {
      return false;
    }
    rank = static_cast<int64_t>(k.dims.size());
    return true;
  }

  const Graph& graph_;
  const onnx::GraphProto& g_;
  std::unordered_map<std::string, int> reads_;
  std::unordered_map<std::string, int> producer_;
};

// One match in progress: the nodes it would leave out and the rank of its constants.
struct Chain {
  std::vector<int> inside;
  int64_t const_rank = 0;
};

// The factors of a product: the inputs of Mul nodes followed through values with one reader.
// The activations have at most three factors: past that (two Mul nodes inside), the search
// stops, so a long chain of products costs no more than a short one.
constexpr size_t kMaxFactors = 3;

bool factors(const Matcher& m, const std::string& name, std::vector<std::string>& leaves, Chain& chain) {
  int i = m.sole(name, "Mul");
  if (i < 0 || m.node(i).input_size() != 2) {
    leaves.push_back(name);
    return leaves.size() <= kMaxFactors;
  }
  chain.inside.push_back(i);
  return chain.inside.size() < kMaxFactors && factors(m, m.node(i).input(0), leaves, chain) &&
         factors(m, m.node(i).input(1), leaves, chain);
}

// `gate` is act(x) for an activation node `op` with the given attribute check.
template <typename Attrs>
bool gateOf(const Matcher& m, const std::string& gate, const std::string& x, const char* op, Attrs&& attrs,
            Chain& chain) {
  int i = m.sole(gate, op);
  if (i < 0 || m.node(i).input_size() != 1 || m.node(i).input(0) != x || !attrs(m.node(i))) return false;
  chain.inside.push_back(i);
  return true;
}

// HardSigmoid with alpha 1/6 and beta 1/2 (the defaults are 0.2 and 0.5).
bool hardSwishGate(const onnx::NodeProto& n) {
  float alpha = 0.2f, beta = 0.5f;
  for (const auto& a : n.attribute()) {
    if (a.type() != onnx::AttributeProto::FLOAT) return false;
    if (a.name() == "alpha") alpha = a.f();
    else if (a.name() == "beta") beta = a.f();
    else return false;
  }
  return std::fabs(alpha - 1.0 / 6.0) <= 1e-6 && beta == 0.5f;
}

// 1 + Erf(x / sqrt 2) or 1 + Erf(x * (1 / sqrt 2)).
bool erfTerm(const Matcher& m, const std::string& term, const std::string& x, Chain& chain) {
  int add = m.sole(term, "Add");
  if (add < 0 || m.node(add).input_size() != 2) return false;
  const auto& a = m.node(add);
  for (int side = 0; side < 2; ++side) {
    if (!m.scalar(a.input(1 - side), 1.0, 0.0, chain.const_rank)) continue;
    int erf = m.sole(a.input(side), "Erf");
    if (erf < 0 || m.node(erf).input_size() != 1) return false;
    const std::string& scaled = m.node(erf).input(0);
    constexpr double kTol = 1e-4;  // exporters write sqrt 2 as 1.4142 or 1 / sqrt 2 as 0.7071
    int div = m.sole(scaled, "Div");
    bool ok = div >= 0 && m.node(div).input_size() == 2 && m.node(div).input(0) == x &&
              m.scalar(m.node(div).input(1), std::sqrt(2.0), kTol, chain.const_rank);
    int mul = m.sole(scaled, "Mul");
    for (int k = 0; !ok && mul >= 0 && k < 2 && m.node(mul).input_size() == 2; ++k)
      ok = m.node(mul).input(k) == x && m.scalar(m.node(mul).input(1 - k), std::sqrt(0.5), kTol, chain.const_rank);
    if (!ok) return false;
    chain.inside.insert(chain.inside.end(), {add, erf, div >= 0 ? div : mul});
    return true;
  }
  return false;
}

gorn::Operation makeSiLU(gorn::Value x) { return gorn::MakeOp<gorn::SiLU>(x); }
gorn::Operation makeHardswish(gorn::Value x) { return gorn::MakeOp<gorn::Hardswish>(x); }
gorn::Operation makeGELU(gorn::Value x) { return gorn::MakeOp<gorn::GELU>(x); }

// The activation that the product of `leaves` computes, if any.
bool match(const Matcher& m, const std::vector<std::string>& leaves, Chain& chain, Fusion& f) {
  if (leaves.size() == 2) {
    for (int k = 0; k < 2; ++k) {
      const std::string &x = leaves[k], &gate = leaves[1 - k];
      if (gateOf(m, gate, x, "Sigmoid", [](const onnx::NodeProto& n) { return n.attribute_size() == 0; }, chain)) {
        f = {x, makeSiLU, 0};
        return true;
      }
      if (gateOf(m, gate, x, "HardSigmoid", hardSwishGate, chain)) {
        f = {x, makeHardswish, 0};
        return true;
      }
    }
    return false;
  }
  if (leaves.size() != 3) return false;
  for (int half = 0; half < 3; ++half) {
    Chain tried = chain;
    if (!m.scalar(leaves[half], 0.5, 0.0, tried.const_rank)) continue;
    for (int x = 0; x < 3; ++x) {
      if (x == half) continue;
      Chain c = tried;
      if (erfTerm(m, leaves[3 - half - x], leaves[x], c)) {
        chain = c;
        f = {leaves[x], makeGELU, chain.const_rank};
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Fusions FindFusions(const Graph& graph) {
  const onnx::GraphProto& g = *graph.model_graph;
  Fusions found;
  found.inside.assign(static_cast<size_t>(g.node_size()), false);
  Matcher m(graph);
  // From the last node back, so that a chain is found from its outermost product.
  for (int i = g.node_size() - 1; i >= 0; --i) {
    const onnx::NodeProto& n = g.node(i);
    if (found.inside[i] || n.op_type() != "Mul" || !onnxDomain(n) || n.input_size() != 2 || n.output_size() != 1 ||
        n.attribute_size() != 0)
      continue;
    Chain chain;
    std::vector<std::string> leaves;
    Fusion f;
    if (!factors(m, n.input(0), leaves, chain) || !factors(m, n.input(1), leaves, chain) ||
        !match(m, leaves, chain, f))
      continue;
    for (int k : chain.inside) found.inside[k] = true;
    found.at.emplace(i, std::move(f));
  }
  return found;
}

}  // namespace norvik::parser::onnx_import
