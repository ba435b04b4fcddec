#include "kernels/permute.h"

#include <cstring>
#include <string_view>

#include "kernels/core.h"

namespace norvik::cpurun {

Permute::Permute(const std::vector<int64_t>& dims, const std::vector<int>& perm, uint32_t elem_bytes)
    : elem_(elem_bytes) {
  const auto strides = Strides(dims);
  for (int p : perm) out_dims_.push_back(dims[p]);
  // The copy runs over the output's dimensions with those of size 1 left out and each run of
  // input dimensions that stay adjacent and in order joined into one: a channel shuffle
  // (N, g, C/g, H, W) -> (N, C/g, g, H, W) copies rows of H*W contiguous elements.
  int prev = -1;
  for (int p : perm) {
    if (dims[p] == 1) continue;
    bool joins = !run_dims_.empty() && p > prev;
    for (int d = prev + 1; joins && d < p; ++d) joins = dims[d] == 1;
    if (joins) {
      run_dims_.back() *= dims[p];
      run_strides_.back() = strides[p];
    } else {
      run_dims_.push_back(dims[p]);
      run_strides_.push_back(strides[p]);
    }
    prev = p;
  }
  identity_ = run_dims_.size() <= 1;
}

void Permute::run(const void* src_v, void* dst_v) const {
  const auto* src = static_cast<const uint8_t*>(src_v);
  auto* dst = static_cast<uint8_t*>(dst_v);
  const int64_t n = Product(out_dims_);
  if (n == 0) return;
  if (identity_) {
    std::memcpy(dst, src, n * elem_);
    return;
  }
  const size_t rank = run_dims_.size();
  const int64_t inner = run_dims_.back(), step = run_strides_.back();
  const int64_t rows = n / inner;
  const uint32_t e = elem_;
  ParallelFor(rows, [&](int64_t b, int64_t end) {
    ForEachRow(run_dims_, b, end, [&](int64_t row, const int64_t* idx) {
      int64_t off = 0;
      for (size_t d = 0; d + 1 < rank; ++d) off += idx[d] * run_strides_[d];
      uint8_t* out = dst + row * inner * e;
      const uint8_t* in = src + off * e;
      if (step == 1) {
        std::memcpy(out, in, inner * e);
      } else if (e == 4) {
        auto* o = reinterpret_cast<uint32_t*>(out);
        for (int64_t i = 0; i < inner; ++i) std::memcpy(o + i, in + i * step * 4, 4);
      } else {
        for (int64_t i = 0; i < inner; ++i) std::memcpy(out + i * e, in + i * step * e, e);
      }
    });
  }, std::max<int64_t>(1, 16384 / std::max<int64_t>(inner, 1)));
}

std::vector<int64_t> MovedDims::Moved(const std::vector<int64_t>& dims, const std::vector<int>& perm) {
  std::vector<int64_t> moved;
  moved.reserve(perm.size());
  for (int p : perm) moved.push_back(dims[p]);
  return moved;
}

void MovedDims::build(const std::vector<int64_t>& dims, const std::vector<int>& perm, bool back) {
  using dt = dnnl::memory::data_type;
  const auto moved_strides = Strides(Moved(dims, perm));
  std::vector<int64_t> strides(dims.size());
  for (size_t i = 0; i < perm.size(); ++i) strides[perm[i]] = moved_strides[i];
  scratch_.assign(Product(dims), 0.0f);
  // The scratch seen in the original dimension order, with the moved tensor's strides.
  auto plain = PlainDesc(dims, dt::f32), view = StridedDesc(dims, dt::f32, strides);
  to_.set(dnnl::reorder(dnnl::reorder::primitive_desc(Engine(), plain, Engine(), view)), plain, view);
  if (back) from_.set(dnnl::reorder(dnnl::reorder::primitive_desc(Engine(), view, Engine(), plain)), view, plain);
}

bool GenericImpl(const dnnl::primitive_desc_base& pd) {
  const std::string_view impl = pd.impl_info_str();
  return impl.rfind("ref", 0) == 0 || impl.rfind("simple_nchw", 0) == 0;
}

}  // namespace norvik::cpurun
