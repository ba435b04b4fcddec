// Matmul (numpy's matmul plus a broadcast bias) is a oneDNN matmul primitive. Einsum of two
// operands whose labels sort into batch, kept and contracted ones is a permutation of each
// operand, one oneDNN matmul and a permutation of the result; every other equation is a
// loop over the output positions and the summed labels. Matmul of quantized operands has an
// integer kernel (MatmulFixed).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "kernels/core.h"
#include "kernels/fixed_point.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/matrix.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;

// A matmul over row-major operands: src (..., M, K) x weights (..., K, N) + bias, a oneDNN
// matmul primitive. A product of one row and no batch (a fully connected layer on one
// sample) runs as oneDNN's sgemm instead: its matrix-vector kernel streams the row-major weights, where the matmul
// primitive's kernels, given row-major weights, read them in narrow column panels (about
// three times slower on VGG's 25088x4096 layer). Repacking the weights for the primitive
// instead would double their memory.
class MatmulPrim {
 public:
  void init(std::vector<int64_t> a, std::vector<int64_t> b, std::vector<int64_t> bias, std::vector<int64_t> c) {
    a_ = std::move(a);
    b_ = std::move(b);
    bias_ = std::move(bias);
    c_ = std::move(c);
  }
  void build() {
    const size_t r = c_.size();
    m_ = c_[r - 2];
    n_ = c_[r - 1];
    k_ = a_.back();
    // M and N are the output's last two dimensions and K is the source's last. The sgemm path is
    // taken only when M is 1 and every batch dimension is 1. For example, c (1, 1, 4096) with a
    // (1, 1, 25088) sets gemm_, and then no primitive is created.
    gemm_ = m_ == 1 && Product(c_, 0, r - 2) == 1;
    if (gemm_) return;
    // All descriptors are row-major f32. An empty bias shape gives an empty memory descriptor,
    // which the matmul primitive takes as having no bias argument.
    auto amd = PlainDesc(a_, dt::f32), bmd = PlainDesc(b_, dt::f32), cmd = PlainDesc(c_, dt::f32);
    auto biasmd = bias_.empty() ? dnnl::memory::desc() : PlainDesc(bias_, dt::f32);
    dnnl::matmul::primitive_desc pd({amd, bmd, biasmd, cmd}, Engine());
    prim_ = Prim(dnnl::matmul(pd));
    // The bound arguments keep their descriptors. Each run() only points their handles at that
    // call's buffers, so build() must come before any run().
    pa_ = &prim_.bind(DNNL_ARG_SRC, amd);
    pb_ = &prim_.bind(DNNL_ARG_WEIGHTS, bmd);
    pc_ = &prim_.bind(DNNL_ARG_DST, cmd);
    if (!bias_.empty()) pbias_ = &prim_.bind(DNNL_ARG_BIAS, biasmd);
  }
  // The bias pointer is read only if a bias shape was given at init (on the primitive path), or
  // only if it is non-null (on the sgemm path).
  void run(const void* a, const void* b, const void* bias, void* c) {
    if (gemm_) return gemm(static_cast<const float*>(a), static_cast<const float*>(b),
                           static_cast<const float*>(bias), static_cast<float*>(c));
    SetHandle(*pa_, a);
    SetHandle(*pb_, b);
    if (pbias_) SetHandle(*pbias_, bias);
    SetHandle(*pc_, c);
    prim_.exec();
  }
  // This counts the multiply-adds: output elements times K. For c (2, 3, 4) and K 5 it gives 120.
  int64_t work() const { return Product(c_) * a_.back(); }

 private:
  // The row c = a b (+ the bias, one value or one per column).
  void gemm(const float* a, const float* b, const float* bias, float* c) const {
    // With a bias, c is first filled with it and beta 1 makes sgemm add the product on top.
    // Without one, beta 0 overwrites c.
    float beta = 0.0f;
    if (bias) {
      // The bias is aligned to c's rank, so its last dimension is either 1 (one value for every
      // column) or N (one value per column).
      const bool per_col = !bias_.empty() && bias_.back() != 1;
      for (int64_t j = 0; j < n_; ++j) c[j] = bias[per_col ? j : 0];
      beta = 1.0f;
    }
    // Row-major, no transposes. The leading dimension of a is clamped to 1 because a K of 0 would
    // otherwise pass an invalid leading dimension.
    const auto st = dnnl::sgemm('N', 'N', m_, n_, k_, 1.0f, a, std::max<int64_t>(k_, 1), b, n_, beta, c, n_);
    // A failed sgemm status becomes a dnnl::error exception instead of being returned.
    if (st != dnnl::status::success) throw dnnl::error(static_cast<dnnl_status_t>(st), "sgemm failed");
  }

  std::vector<int64_t> a_, b_, bias_, c_;
  int64_t m_ = 0, n_ = 0, k_ = 0;
  bool gemm_ = false;
  Prim prim_;
  Prim::Arg *pa_ = nullptr, *pb_ = nullptr, *pc_ = nullptr, *pbias_ = nullptr;
};

// ---------------------------------------------------------------------------------------
class MatmulKernel : public Kernel {
 public:
  // The constructor applies numpy's matmul shape rules and only checks and records shapes; the
  // primitive is created in build().
  explicit MatmulKernel(const OpContext& ctx) {
    ctx.requireArity(2, 3, 1);
    ctx.requireF32();
    auto x = ctx.in[0].dims, k = ctx.in[1].dims;
    if (x.empty() || k.empty()) ctx.refuse("the operands need at least one dimension");
    // A 1-D x is treated as one row (1, K) and a 1-D weight as one column (K, 1). The added
    // dimension is dropped again from the shape that is compared against the output.
    const bool x1 = x.size() == 1, k1 = k.size() == 1;
    if (x1) x.insert(x.begin(), 1);
    if (k1) k.push_back(1);
    const size_t rank = std::max(x.size(), k.size());
    // Both operands are left-padded with 1s to a common rank. For example, x (5, 3, 4) and weight
    // (4) become (5, 3, 4) and (1, 4, 1).
    x.insert(x.begin(), rank - x.size(), 1);
    k.insert(k.begin(), rank - k.size(), 1);
    if (x[rank - 1] != k[rank - 2])
      ctx.refuse(fmt::format("the operands' inner dimensions differ: {} and {}", x[rank - 1], k[rank - 2]));
    std::vector<int64_t> c(rank);
    // Each batch dimension must be equal in both operands, or 1 in one of them, and the output
    // takes the larger size. For example, (2, 1) against (1, 7) gives (2, 7).
    for (size_t i = 0; i + 2 < rank; ++i) {
      if (x[i] != k[i] && x[i] != 1 && k[i] != 1)
        ctx.refuse(fmt::format("batch dimension {} does not broadcast: {} and {}", i, x[i], k[i]));
      c[i] = std::max(x[i], k[i]);
    }
    c[rank - 2] = x[rank - 2];
    c[rank - 1] = k[rank - 1];
    // The product's shape as numpy gives it: without the dimensions a 1-D operand added.
    std::vector<int64_t> shown;
    // For example, x (3, 4) times a weight (4) gives c (3, 1), which is shown as (3).
    for (size_t i = 0; i < rank; ++i)
      if (!((x1 && i == rank - 2) || (k1 && i == rank - 1))) shown.push_back(c[i]);
    if (ctx.out[0].dims != shown)
      ctx.refuse(fmt::format("the output type's shape ({}) is not the product's ({})", fmt::join(ctx.out[0].dims, ", "),
                             fmt::join(shown, ", ")));
    // The bias is right-aligned onto the shown shape. Missing leading dimensions become 1, and
    // every dimension must be 1 or equal the product's.
    std::vector<int64_t> bias;
    if (ctx.in.size() == 3) {
      const auto& b = ctx.in[2].dims;
      if (b.size() > shown.size()) ctx.refuse("the bias has more dimensions than the product");
      std::vector<int64_t> aligned(shown.size() - b.size(), 1);
      aligned.insert(aligned.end(), b.begin(), b.end());
      for (size_t i = 0; i < aligned.size(); ++i)
        if (aligned[i] != 1 && aligned[i] != shown[i])
          ctx.refuse(fmt::format("the bias of shape ({}) does not broadcast onto ({})", fmt::join(b, ", "),
                                 fmt::join(shown, ", ")));
      // The dimensions added for a 1-D operand are put back as 1s, so the bias has c's rank as
      // MatmulPrim expects. For example, x (K), weight (K, N) and bias (N) give bias (1, N), which
      // the sgemm path reads per column.
      if (x1) aligned.insert(aligned.begin() + (rank - 2), 1);
      if (k1) aligned.push_back(1);
      bias = aligned;
    }
    mm_.init(x, k, bias, c);
  }
  void build(int) override { mm_.build(); }
  void run(const void* const* in, void* const* out) override {
    // bias_ is set only for a third input, matching the bias shape passed to init.
    mm_.run(in[0], in[1], bias_ ? in[2] : nullptr, out[0]);
  }
  // The thread count is derived from the multiply-add count divided by eight, as if it were an
  // element count.
  int threadsFor(int configured) const override { return ThreadsForElements(mm_.work() / 8, configured); }
  void useBias() { bias_ = true; }

 private:
  MatmulPrim mm_;
  bool bias_ = false;
};

// The float kernel. It reads the bias input only when the node has three inputs.
std::unique_ptr<Kernel> MakeMatmul(const OpContext& ctx) {
  auto k = std::make_unique<MatmulKernel>(ctx);
  if (ctx.in.size() == 3) k->useBias();
  return k;
}

// ---------------------------------------------------------------------------------------
// Einsum.

// A parsed equation: per input its labels (one per dimension), the output's labels and
// each label's size. Letters are labels 0-51, the dimensions of "..." labels 52 and up
// (aligned from the right across the inputs).
struct Equation {
  // For each input, one label per dimension, in dimension order. A repeated label within one input
  // marks a diagonal.
  std::vector<std::vector<int>> inputs;
  std::vector<int> output;
  // An ordered map, so summed labels are always visited in ascending label order; EinsumLoop
  // relies on this when it matches sum_dims_ to sum_strides_.
  std::map<int, int64_t> size;
};

// Maps 'a'-'z' to 0-25 and 'A'-'Z' to 26-51. Any other character gives -1, which Parse refuses.
int LetterLabel(char c) { return c >= 'a' && c <= 'z' ? c - 'a' : (c >= 'A' && c <= 'Z' ? 26 + c - 'A' : -1); }

Equation Parse(const OpContext& ctx, std::string text) {
  // Spaces are ignored anywhere in the equation. Without "->" the output is derived from the
  // inputs instead.
  std::string eq;
  for (char c : text)
    if (c != ' ') eq += c;
  std::string lhs = eq, rhs;
  const bool explicit_out = eq.find("->") != std::string::npos;
  if (explicit_out) {
    lhs = eq.substr(0, eq.find("->"));
    rhs = eq.substr(eq.find("->") + 2);
  }
  std::vector<std::string> terms;
  size_t start = 0;
  // Splits the left side at commas, including the text after the last comma. For example, "ij,jk"
  // gives "ij" and "jk", and a trailing comma gives an empty term.
  for (size_t i = 0; i <= lhs.size(); ++i)
    if (i == lhs.size() || lhs[i] == ',') {
      terms.push_back(lhs.substr(start, i - start));
      start = i + 1;
    }
  if (terms.size() != ctx.in.size())
    ctx.refuse(fmt::format("the equation has {} operand terms for {} inputs", terms.size(), ctx.in.size()));
  Equation e;
  int ell_rank = 0;
  std::vector<int64_t> ell_size;
  // Returns a term's labels and the number of dimensions its "..." stands for. For an input, that
  // is its rank minus its letters; for the output, it is always the widest "..." over the inputs.
  auto labelsOf = [&](const std::string& term, int rank, bool is_out) {
    std::vector<int> labels;
    size_t dots = term.find("...");
    if (dots != std::string::npos && term.find("...", dots + 1) != std::string::npos)
      ctx.refuse(fmt::format("term '{}' has '...' twice", term));
    int letters = 0;
    for (size_t i = 0; i < term.size(); ++i) {
      if (dots != std::string::npos && i >= dots && i < dots + 3) continue;
      if (LetterLabel(term[i]) < 0) ctx.refuse(fmt::format("'{}' is no label in the equation", term[i]));
      ++letters;
    }
    int ell = 0;
    if (dots != std::string::npos) {
      ell = is_out ? ell_rank : rank - letters;
      if (ell < 0) ctx.refuse(fmt::format("term '{}' has more labels than its input has dimensions", term));
    } else if (!is_out && letters != rank) {
      ctx.refuse(fmt::format("term '{}' has {} labels for {} dimensions", term, letters, rank));
    }
    for (size_t i = 0; i < term.size(); ++i) {
      if (dots != std::string::npos && i == dots) {
        // The "..." labels are right-aligned. For example, with ell_rank 3, an input whose "..."
        // covers one dimension gets label 54, the same label as the last "..." dimension of every
        // other input.
        for (int k = 0; k < ell; ++k) labels.push_back(52 + (ell_rank - ell) + k);
        i += 2;
        continue;
      }
      labels.push_back(LetterLabel(term[i]));
    }
    return std::make_pair(labels, ell);
  };
  // This first pass finds ell_rank, the most dimensions any input's "..." covers, before any
  // labels are assigned.
  for (size_t t = 0; t < terms.size(); ++t) {
    size_t dots = terms[t].find("...");
    if (dots != std::string::npos) {
      int letters = static_cast<int>(terms[t].size()) - 3;
      ell_rank = std::max(ell_rank, ctx.in[t].rank() - letters);
    }
  }
  for (size_t t = 0; t < terms.size(); ++t) {
    auto [labels, ell] = labelsOf(terms[t], ctx.in[t].rank(), false);
    const auto& dims = ctx.in[t].dims;
    for (size_t i = 0; i < labels.size(); ++i) {
      const int l = labels[i];
      auto it = e.size.find(l);
      // The first occurrence of a label fixes its size. A later mismatch is accepted only for a
      // "..." label where one side is 1, and the size becomes the larger one (a broadcast).
      if (it == e.size.end()) e.size[l] = dims[i];
      else if (it->second != dims[i]) {
        if (l >= 52 && (it->second == 1 || dims[i] == 1)) it->second = std::max(it->second, dims[i]);
        else
          ctx.refuse(fmt::format("label '{}' has sizes {} and {}", l < 52 ? terms[t][0] : '.', it->second, dims[i]));
      }
    }
    e.inputs.push_back(labels);
  }
  if (explicit_out) {
    e.output = labelsOf(rhs, 0, true).first;
    // Each output label may appear once and must occur in some input.
    std::vector<bool> seen(52 + ell_rank, false);
    for (int l : e.output) {
      if (seen[l]) ctx.refuse("the output names a label twice");
      seen[l] = true;
      if (!e.size.count(l)) ctx.refuse("the output names a label that no input has");
    }
  } else {
    // The implicit output is all "..." dimensions first, then every letter that occurs exactly
    // once over all inputs, in label order. For example, "ij,jk" gives "ik". A letter repeated
    // within one input counts twice and is therefore summed.
    for (int k = 0; k < ell_rank; ++k) e.output.push_back(52 + k);
    std::map<int, int> count;
    for (auto& in : e.inputs)
      for (int l : in)
        if (l < 52) ++count[l];
    for (auto& [l, n] : count)
      if (n == 1) e.output.push_back(l);
  }
  return e;
}

// Every equation: for each output position, the sum over the summed labels of the
// product of the inputs.
class EinsumLoop : public Kernel {
 public:
  // out_dims_ follows the output's label order. sum_dims_ holds every other label in ascending
  // label order, and the strides start at 0 so that setInputDims can add into them.
  explicit EinsumLoop(const Equation& e) : eq_(e) {
    for (int l : e.output) out_dims_.push_back(e.size.at(l));
    for (auto& [l, n] : e.size)
      if (std::find(e.output.begin(), e.output.end(), l) == e.output.end()) sum_dims_.push_back(n);
    out_strides_.assign(e.inputs.size(), std::vector<int64_t>(out_dims_.size(), 0));
    sum_strides_.assign(e.inputs.size(), std::vector<int64_t>(sum_dims_.size(), 0));
  }
  // Strides per label and input: the sum of the strides of the input's dimensions carrying
  // the label (a repeated label walks the diagonal); 0 where a "..." dimension of size 1
  // broadcasts.
  void setInputDims(const std::vector<std::vector<int64_t>>& dims) {
    for (size_t k = 0; k < eq_.inputs.size(); ++k) {
      auto strides = Strides(dims[k]);
      const auto& labels = eq_.inputs[k];
      for (size_t i = 0; i < labels.size(); ++i) {
        // A dimension of size 1 whose label has a larger size is broadcast, so it gets stride 0
        // and its one element is reused for every index.
        const int64_t s = dims[k][i] == 1 && eq_.size.at(labels[i]) != 1 ? 0 : strides[i];
        auto o = std::find(eq_.output.begin(), eq_.output.end(), labels[i]);
        if (o != eq_.output.end()) out_strides_[k][o - eq_.output.begin()] += s;
        else {
          // j counts the position among the summed labels, in the same map order that was used to
          // fill sum_dims_.
          size_t j = 0;
          for (auto& [l, n] : eq_.size) {
            if (std::find(eq_.output.begin(), eq_.output.end(), l) != eq_.output.end()) continue;
            if (l == labels[i]) sum_strides_[k][j] += s;
            ++j;
          }
        }
      }
    }
  }
  void run(const void* const* in, void* const* out) override {
    float* y = static_cast<float*>(out[0]);
    const size_t n_in = eq_.inputs.size();
    const int64_t n_out = Product(out_dims_), n_sum = Product(sum_dims_);
    // Each output position p is decoded row-major (last dimension fastest) into one base offset
    // per input. Work is split into chunks of at least 64 positions.
    ParallelFor(n_out, [&](int64_t b, int64_t e) {
      std::vector<int64_t> base(n_in), off(n_in), idx(sum_dims_.size());
      for (int64_t p = b; p < e; ++p) {
        int64_t rest = p;
        std::fill(base.begin(), base.end(), 0);
        for (size_t d = out_dims_.size(); d-- > 0;) {
          const int64_t i = rest % out_dims_[d];
          rest /= out_dims_[d];
          for (size_t k = 0; k < n_in; ++k) base[k] += i * out_strides_[k][d];
        }
        double acc = 0;
        // The summed indices advance like an odometer, last fastest, and products are accumulated
        // in double. If any summed label has size 0, the output element is 0.
        std::fill(idx.begin(), idx.end(), 0);
        for (int64_t s = 0; s < n_sum; ++s) {
          double prod = 1;
          for (size_t k = 0; k < n_in; ++k) {
            int64_t o = base[k];
            for (size_t d = 0; d < idx.size(); ++d) o += idx[d] * sum_strides_[k][d];
            prod *= static_cast<const float*>(in[k])[o];
          }
          acc += prod;
          for (size_t d = idx.size(); d-- > 0;) {
            if (++idx[d] < sum_dims_[d]) break;
            idx[d] = 0;
          }
        }
        y[p] = static_cast<float>(acc);
      }
    }, 64);
  }

 private:
  Equation eq_;
  std::vector<int64_t> out_dims_, sum_dims_;
  std::vector<std::vector<int64_t>> out_strides_, sum_strides_;
};

// Two operands as one batched matmul: A permuted to (batch, kept of A, contracted), B to
// (batch, contracted, kept of B), the product (batch, kept A, kept B) permuted to the
// output's order.
class EinsumMatmul : public Kernel {
 public:
  static std::unique_ptr<EinsumMatmul> TryMake(const OpContext& ctx, const Equation& e) {
    // Only two operands without diagonals qualify. Any equation that is refused here falls back to
    // EinsumLoop.
    if (e.inputs.size() != 2) return nullptr;
    const auto &a = e.inputs[0], &b = e.inputs[1];
    auto has = [](const std::vector<int>& v, int l) { return std::find(v.begin(), v.end(), l) != v.end(); };
    auto unique = [](std::vector<int> v) {
      std::sort(v.begin(), v.end());
      return std::adjacent_find(v.begin(), v.end()) == v.end();
    };
    if (!unique(a) || !unique(b)) return nullptr;
    // A broadcast "..." dimension has size 1 in the input but a larger label size, which a plain
    // matmul cannot express.
    for (size_t k = 0; k < 2; ++k)
      for (size_t i = 0; i < e.inputs[k].size(); ++i)
        if (ctx.in[k].dims[i] != e.size.at(e.inputs[k][i])) return nullptr;  // a broadcast "..." dimension
    std::vector<int> batch, left, right, contract;
    // Output labels are grouped as follows: those in both operands are batch, those only in A are
    // kept from A, and the rest are kept from B. For "bij,bjk->bik" this gives batch b, left i,
    // right k.
    for (int l : e.output) {
      if (has(a, l) && has(b, l)) batch.push_back(l);
      else if (has(a, l)) left.push_back(l);
      else right.push_back(l);
    }
    // Every label that A sums away must also be in B, where it is contracted (j in the example). A
    // label summed within only one operand cannot be expressed as a matmul.
    for (int l : a) {
      if (has(e.output, l)) continue;
      if (!has(b, l)) return nullptr;  // summed within one operand
      contract.push_back(l);
    }
    for (int l : b)
      if (!has(e.output, l) && !has(a, l)) return nullptr;
    auto k = std::make_unique<EinsumMatmul>();
    // Lists, in the given group order, each label's position in the operand. This is the dimension
    // order the permutation produces.
    auto perm = [](const std::vector<int>& labels, std::initializer_list<const std::vector<int>*> order) {
      std::vector<int> p;
      for (auto* group : order)
        for (int l : *group) p.push_back(static_cast<int>(std::find(labels.begin(), labels.end(), l) - labels.begin()));
      return p;
    };
    auto size = [&](const std::vector<int>& g) {
      int64_t n = 1;
      for (int l : g) n *= e.size.at(l);
      return n;
    };
    k->pa_ = Permute(ctx.in[0].dims, perm(a, {&batch, &left, &contract}), 4);
    k->pb_ = Permute(ctx.in[1].dims, perm(b, {&batch, &contract, &right}), 4);
    const int64_t B = size(batch), M = size(left), K = size(contract), N = size(right);
    // Each group is flattened into one dimension, so the primitive always sees rank 3. For
    // example, "ij,jk->ki" becomes (1, I, J) x (1, J, K).
    k->mm_.init({B, M, K}, {B, K, N}, {}, {B, M, N});
    std::vector<int> prod_labels = batch;
    prod_labels.insert(prod_labels.end(), left.begin(), left.end());
    prod_labels.insert(prod_labels.end(), right.begin(), right.end());
    std::vector<int64_t> prod_dims;
    for (int l : prod_labels) prod_dims.push_back(e.size.at(l));
    // The product comes out as batch, left, right. pc_ reorders it to the output's labels; for
    // "ij,jk->ki" that is the perm (1, 0).
    k->pc_ = Permute(prod_dims, perm(prod_labels, {&e.output}), 4);
    // The scratch buffers are sized for the full permuted tensors, even when a permutation turns
    // out to be the identity.
    k->ta_.resize(B * M * K);
    k->tb_.resize(B * K * N);
    k->tc_.resize(B * M * N);
    return k;
  }
  void build(int) override { mm_.build(); }
  void run(const void* const* in, void* const* out) override {
    const void* a = in[0];
    const void* b = in[1];
    // An identity permutation skips the copy, and the input is passed straight to the matmul.
    if (!pa_.identity()) {
      pa_.run(a, ta_.data());
      a = ta_.data();
    }
    if (!pb_.identity()) {
      pb_.run(b, tb_.data());
      b = tb_.data();
    }
    // Without a final permutation, the product is written directly into the output.
    if (pc_.identity()) {
      mm_.run(a, b, nullptr, out[0]);
    } else {
      mm_.run(a, b, nullptr, tc_.data());
      pc_.run(tc_.data(), out[0]);
    }
  }

 private:
  Permute pa_, pb_, pc_;
  MatmulPrim mm_;
  std::vector<float> ta_, tb_, tc_;
};

std::unique_ptr<Kernel> MakeEinsum(const OpContext& ctx) {
  // Einsum accepts one or more inputs. A single input always takes the loop path, since TryMake
  // needs exactly two.
  ctx.requireArity(1, SIZE_MAX, 1);
  ctx.requireF32();
  Equation e = Parse(ctx, ctx.node<gorn::EinsumNode>().equation);
  std::vector<int64_t> shape;
  for (int l : e.output) shape.push_back(e.size.at(l));
  if (ctx.out[0].dims != shape)
    ctx.refuse(fmt::format("the output type's shape ({}) is not the equation's ({})", fmt::join(ctx.out[0].dims, ", "),
                           fmt::join(shape, ", ")));
  // The matmul form is preferred. The loop needs the input shapes for its strides before it can
  // run.
  if (auto k = EinsumMatmul::TryMake(ctx, e)) return k;
  auto k = std::make_unique<EinsumLoop>(e);
  std::vector<std::vector<int64_t>> dims;
  for (auto& d : ctx.in) dims.push_back(d.dims);
  k->setInputDims(dims);
  return k;
}

// ---------------------------------------------------------------------------------------
// The integer kernel (fixed_point.h).

using namespace fixed;

// Matmul of x (..., M, K) by a K x N weight (or by weights with x's batch dimensions),
// one scale per output column, plus a bias of N.

class MatmulFixed : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const auto& xd = ctx.in[0].dims;
    const auto& wd = ctx.in[1].dims;
    // Both operands need at least two dimensions. A weight of rank 3 or more must have x's rank
    // and exactly x's batch dimensions, with no broadcasting.
    if (xd.size() < 2 || wd.size() < 2) return nullptr;
    if (wd.size() > 2 && (wd.size() != xd.size() || !std::equal(wd.begin(), wd.end() - 2, xd.begin()))) return nullptr;
    const QInfo x = ReadQuant(ctx, true, 0), w = ReadQuant(ctx, true, 1), y = ReadQuant(ctx, false, 0);
    // x must use one scale, and the weight must use one scale or one per output column (its last
    // axis).
    if (!Operand(x) || !x.perTensor() || !Operand(w) || !Output(y)) return nullptr;
    if (!w.perTensor() && w.axis != static_cast<int>(wd.size()) - 1) return nullptr;
    QInfo b;
    if (ctx.in.size() == 3) {
      b = ReadQuant(ctx, true, 2);
      // The bias must be quantized, symmetric and of shape (N).
      if (!b.quantized || !b.symmetric() || ctx.in[2].dims != std::vector<int64_t>{wd.back()}) return nullptr;
    }
    return std::unique_ptr<Kernel>(new MatmulFixed(ctx, x, w, b, y));
  }

  // The library's primitives (lib_): the 32-bit sums of the product, then the bulk rescale.
  void build(int) override {
    // The fallback path needs no primitives.
    if (!lib_) return;
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc x_md = PlainDesc({rows_, K_}, dt::s8), acc_md = PlainDesc({rows_, N_}, dt::s32);
    // tag::any lets oneDNN choose the weight layout. The constant weight is packed into it once
    // here, not on each run.
    dnnl::matmul::primitive_desc pd({x_md, dnnl::memory::desc({K_, N_}, dt::s8, tag::any), acc_md}, Engine());
    mm_ = Prim(dnnl::matmul(pd));
    acc_buf_ = dnnl::memory(acc_md, Engine());
    x_user_ = &mm_.bind(DNNL_ARG_SRC, x_md);
    mm_.own(DNNL_ARG_WEIGHTS, PackWeights(PlainDesc({K_, N_}, dt::s8), pd.weights_desc(), w_data_));
    mm_.own(DNNL_ARG_DST, acc_buf_);
  }

  void run(const void* const* in, void* const* out) override {
    if (lib_) {
      SetHandle(*x_user_, in[0]);
      mm_.exec();
      // The s32 sums of all rows_ rows are rescaled in bulk into the output.
      bulk_.run(static_cast<const int32_t*>(acc_buf_.get_data_handle()), rows_, out[0], false);
      return;
    }
    // The fallback widens the operands to int32. A weight or bias that is not constant is reloaded
    // on every call.
    const std::vector<int32_t> x = LoadInts(in[0], x_elem_, rows_ * K_);
    if (!w_const_) w_ = LoadInts(in[1], w_elem_, batches_ * K_ * N_);
    if (has_bias_ && !b_const_) bias(in[2]);
    // The rows of each weight batch are contiguous in x, so row r uses batch r / per_batch.
    const int64_t per_batch = rows_ / batches_;
    ParallelFor(rows_, [&](int64_t b, int64_t e) {
      std::vector<int64_t> acc(static_cast<size_t>(N_));
      for (int64_t r = b; r < e; ++r) {
        std::copy(bias_.begin(), bias_.end(), acc.begin());
        const int32_t* xr = x.data() + r * K_;
        const int32_t* wb = w_.data() + (r / per_batch) * K_ * N_;
        for (int64_t k = 0; k < K_; ++k) {
          const int64_t a = xr[k];
          // Zero activations are skipped, since they add nothing to any column.
          if (a == 0) continue;
          const int32_t* wr = wb + k * N_;
          for (int64_t j = 0; j < N_; ++j) acc[static_cast<size_t>(j)] += a * wr[j];
        }
        // Each column's 64-bit sum is rescaled with that column's step.
        for (int64_t j = 0; j < N_; ++j) step_.put(out[0], r * N_ + j, acc[static_cast<size_t>(j)], j);
      }
    }, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, K_ * N_)));
  }

 private:
  MatmulFixed(const OpContext& ctx, const QInfo& x, const QInfo& w, const QInfo& b, const QInfo& y)
      : x_elem_(x.elem), w_elem_(w.elem), b_(b) {
    const auto& wd = ctx.in[1].dims;
    // K and N come from the weight's last two dimensions. The batch count is the product of the
    // weight's leading dimensions, which is 1 for a 2-D weight.
    K_ = wd[wd.size() - 2];
    N_ = wd.back();
    batches_ = Product(wd, 0, wd.size() - 2);
    // rows_ is x's element count over K, so it covers every batch. A K of 0 gives no rows.
    rows_ = K_ ? ctx.in[0].numel / K_ : 0;
    acc_scale_ = AccScales(x, w, N_);
    step_ = OutStep(y, acc_scale_);
    bias_.assign(static_cast<size_t>(N_), 0);
    has_bias_ = ctx.in.size() == 3;
    // A constant weight is loaded once here, and run() then skips reloading it.
    if (ctx.params[1].defined()) {
      w_ = LoadInts(ctx.params[1].dataBlock().data(), w_elem_, batches_ * K_ * N_);
      w_const_ = true;
    }
    if (has_bias_ && ctx.params[2].defined()) {
      bias(ctx.params[2].dataBlock().data());
      b_const_ = true;
    }
    // As ConvFixed: 8-bit operands, one constant K x N weight, sums within kExactSum.
    lib_ = ExactInt8Primitives() && x_elem_ == Elem::kS8 && w_elem_ == Elem::kS8 && w_const_ &&
           (!has_bias_ || b_const_) && batches_ == 1 && rows_ > 0 && K_ > 0 && N_ > 0;
    if (lib_) {
      w_data_ = ctx.params[1].dataBlock().data();
      // The worst-case magnitude of each column's sum, using at most 128 per s8 activation. For
      // example, a column with weights 1, -2, 3 has bound 768. Every column must stay within
      // kExactSum, or the fallback loop is used.
      std::vector<int64_t> bound(static_cast<size_t>(N_), 0);
      for (int64_t k = 0; k < K_; ++k)
        for (int64_t j = 0; j < N_; ++j) bound[static_cast<size_t>(j)] += 128 * std::abs(w_[static_cast<size_t>(k * N_ + j)]);
      for (int64_t b : bound) lib_ = lib_ && b <= kExactSum;
      bulk_.init(step_, bias_, bound);
    }
  }

  // Converts each of the N bias values into accumulator units, using the bias's own scale (index 0
  // when it has one scale) and the column's accumulator scale.
  void bias(const void* data) {
    for (size_t j = 0; j < bias_.size(); ++j)
      bias_[j] = BiasAcc(LoadQ(data, b_.elem, static_cast<int64_t>(j)), b_.s(b_.perTensor() ? 0 : static_cast<int64_t>(j)),
                         acc_scale_[j]);
  }

  Elem x_elem_, w_elem_;
  QInfo b_;
  int64_t K_ = 0, N_ = 0, batches_ = 1, rows_ = 0;
  std::vector<double> acc_scale_;
  OutStep step_;
  std::vector<int32_t> w_;
  std::vector<int64_t> bias_;
  bool has_bias_ = false, w_const_ = false, b_const_ = false;
  bool lib_ = false;
  const void* w_data_ = nullptr;
  BulkStep bulk_;
  Prim mm_;
  Prim::Arg* x_user_ = nullptr;
  dnnl::memory acc_buf_;
};

}  // namespace

void RegisterMatrixKernels() {
  // Matmul has both the float factory and the integer kernel. Einsum has only the float factory.
  RegisterKernel(gorn::MatmulNode::TypeKeyStatic(), MakeMatmul, MatmulFixed::Try);
  RegisterKernel(gorn::EinsumNode::TypeKeyStatic(), MakeEinsum);
}

}  // namespace norvik::cpurun
