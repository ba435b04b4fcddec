#include "kernels/permute.h"

#include <cstring>
#include <string_view>

#include "kernels/core.h"

namespace norvik::cpurun {

Permute::Permute(const std::vector<int64_t>& dims, const std::vector<int>& perm, uint32_t elem_bytes)
    : elem_(elem_bytes) {
  auto strides = Strides(dims);
  // Dimensions of size 1 do not move elements; leave them out of the order test.
  int last = -1;
  for (size_t i = 0; i < perm.size(); ++i) {
    out_dims_.push_back(dims[perm[i]]);
    src_strides_.push_back(strides[perm[i]]);
    if (dims[perm[i]] != 1) {
      if (perm[i] < last) identity_ = false;
      last = perm[i];
    }
  }
}

void Permute::run(const void* src_v, void* dst_v) const {
  const auto* src = static_cast<const uint8_t*>(src_v);
  auto* dst = static_cast<uint8_t*>(dst_v);
  const int64_t n = Product(out_dims_);
  if (n == 0) return;
  if (identity_ || out_dims_.empty()) {
    std::memcpy(dst, src, n * elem_);
    return;
  }
  const size_t rank = out_dims_.size();
  const int64_t inner = out_dims_.back(), step = src_strides_.back();
  const int64_t rows = n / inner;
  const uint32_t e = elem_;
  ParallelFor(rows, [&](int64_t b, int64_t end) {
    ForEachRow(out_dims_, b, end, [&](int64_t row, const int64_t* idx) {
      int64_t off = 0;
      for (size_t d = 0; d + 1 < rank; ++d) off += idx[d] * src_strides_[d];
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

void MovedDims::build(const std::vector<int64_t>& dims, const std::vector<int>& perm, bool back) {
  using dt = dnnl::memory::data_type;
  dims_.clear();
  for (int p : perm) dims_.push_back(dims[p]);
  const auto moved_strides = Strides(dims_);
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
