/*
 * Builds index maps for padding and copies tensors through such maps. PadMaps turns each
 * dimension's pads and mode into a map of output index to input index (or -1 for the fill) by way
 * of source. Gather::init keeps the maps, derives the output dims from their lengths and takes the
 * input's strides in elements. Gather::run then walks the output rows in parallel: it resolves
 * every dimension but the last to an input row offset and copies the last dimension as runs of
 * contiguous reads or fills.
 */
#include "kernels/gather.h"

#include <fmt/format.h>

#include <string>

#include "kernels/core.h"

namespace norvik::cpurun {

namespace {

// The input index that output index i (counted from the start of the padded dimension,
// minus the pad before) reads, for a dimension of n elements; -1 for the constant.
int64_t source(int64_t i, int64_t n, PadMode mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case PadMode::kConstant: return -1;
    case PadMode::kReplicate: return i < 0 ? 0 : n - 1;
    // C++ keeps the dividend's sign in %, so the second modulo brings negative indices into [0,
    // n): n = 3, i = -1 gives 2.
    case PadMode::kCircular: return ((i % n) + n) % n;
    case PadMode::kReflect: {
      // A period of 2 * (n - 1) would be 0 here.
      if (n == 1) return 0;
      const int64_t period = 2 * (n - 1);
      int64_t k = ((i % period) + period) % period;
      // Reflect does not repeat the edge: n = 3, i = -1 gives k = 3, which reads 4 - 3 = 1.
      return k < n ? k : period - k;
    }
    case PadMode::kSymmetric: {
      const int64_t period = 2 * n;
      int64_t k = ((i % period) + period) % period;
      // Symmetric repeats the edge: n = 3, i = -1 gives k = 5, which reads 6 - 1 - 5 = 0.
      return k < n ? k : period - 1 - k;
    }
  }
  return -1;
}

}  // namespace

bool PadMaps(const std::vector<int64_t>& dims, const std::vector<int64_t>& before, const std::vector<int64_t>& after,
             PadMode mode, std::vector<std::vector<int64_t>>* maps, std::string* why) {
  maps->clear();
  for (size_t d = 0; d < dims.size(); ++d) {
    // o is the padded length. For n = 4, before = -1 and after = 2, o = 5 and map[0] = source(1) =
    // 1.
    const int64_t n = dims[d], o = n + before[d] + after[d];
    if (o < 0) {
      *why = fmt::format("the pads remove more than the {} elements of dimension {}", n, d);
      return false;
    }
    // Only constant padding can fill from an empty dimension; the other modes would take a modulo
    // by zero or read element 0 of nothing.
    if (n == 0 && o > 0 && mode != PadMode::kConstant) {
      *why = fmt::format("dimension {} is empty: there is nothing to repeat into its pads", d);
      return false;
    }
    std::vector<int64_t> map(o);
    for (int64_t i = 0; i < o; ++i) map[i] = source(i - before[d], n, mode);
    maps->push_back(std::move(map));
  }
  return true;
}

std::vector<int64_t> IdentityMap(int64_t n) {
  std::vector<int64_t> m(n);
  for (int64_t i = 0; i < n; ++i) m[i] = i;
  return m;
}

void Gather::init(const std::vector<int64_t>& dims, std::vector<std::vector<int64_t>> maps, uint32_t elem_bytes,
                  std::vector<uint8_t> fill) {
  dims_ = dims;
  elem_ = elem_bytes;
  fill_ = std::move(fill);
  fill_.resize(elem_bytes, 0);
  src_strides_ = Strides(dims);
  maps_ = std::move(maps);
  out_dims_.clear();
  for (auto& m : maps_) out_dims_.push_back(static_cast<int64_t>(m.size()));
}

void Gather::run(const void* src_v, void* dst_v) const {
  const auto* src = static_cast<const uint8_t*>(src_v);
  auto* dst = static_cast<uint8_t*>(dst_v);
  const size_t rank = out_dims_.size();
  // A rank-0 tensor is a single element.
  if (rank == 0) {
    std::memcpy(dst, src, elem_);
    return;
  }
  const int64_t inner = out_dims_.back();
  const auto& last = maps_.back();
  // The output is row-major, so each row of the product of the leading dims is `inner` contiguous
  // elements.
  const int64_t rows = Product(out_dims_, 0, rank - 1);
  if (inner == 0 || rows == 0) return;
  // The last dimension's map as runs: [begin, end) of the output row copied from the
  // input starting at `from`, or filled when from < 0.
  struct Run {
    int64_t begin, end, from;
  };
  std::vector<Run> runs;
  for (int64_t i = 0; i < inner; ++i) {
    const int64_t s = last[i];
    if (!runs.empty()) {
      Run& r = runs.back();
      // Extends the current run while fills follow fills or sources stay consecutive. The map [-1,
      // -1, 0, 1, 2, 2] gives a fill over [0, 2), a copy of [2, 5) from 0 and a copy of [5, 6)
      // from 2.
      if ((s < 0 && r.from < 0) || (s >= 0 && r.from >= 0 && s == r.from + (i - r.begin))) {
        r.end = i + 1;
        continue;
      }
    }
    runs.push_back({i, i + 1, s});
  }
  const uint32_t e = elem_;
  auto fillSpan = [&](uint8_t* p, int64_t count) {
    if (e == 1) {
      std::memset(p, fill_[0], count);
      return;
    }
    for (int64_t k = 0; k < count; ++k) std::memcpy(p + k * e, fill_.data(), e);
  };
  ParallelFor(rows, [&](int64_t b, int64_t end) {
    ForEachRow(out_dims_, b, end, [&](int64_t row, const int64_t* idx) {
      uint8_t* out = dst + row * inner * e;
      int64_t offset = 0;
      bool constant = false;
      // One leading dimension that maps to the fill makes the whole row fill.
      for (size_t d = 0; d + 1 < rank; ++d) {
        const int64_t s = maps_[d][idx[d]];
        if (s < 0) {
          constant = true;
          break;
        }
        offset += s * src_strides_[d];
      }
      if (constant) {
        fillSpan(out, inner);
      } else {
        const uint8_t* in = src + offset * e;
        for (const Run& r : runs) {
          if (r.from < 0) fillSpan(out + r.begin * e, r.end - r.begin);
          else std::memcpy(out + r.begin * e, in + r.from * e, (r.end - r.begin) * e);
        }
      }
    });
  }, std::max<int64_t>(1, 16384 / std::max<int64_t>(inner, 1)));
}

}  // namespace norvik::cpurun
