// Feature-map statistics: the network runs in a session on the host over the calibration
// inputs, and a callback after each operation records the range (first run) and the
// histogram (second run, for the histogram saturations) of every FP32 output.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "calibration.h"
#include "norvik/cpurun/cpurun.h"
#include "norvik/gorn/op_facts.h"
#include "norvik/gorn/serialize.h"
#include "norvik/pask/session.h"
#include "norvik/utils/files.h"
#include "pass_steps.h"
#include "sample_reader.h"

namespace norvik::qt {

namespace fs = std::filesystem;

namespace {

// A path named by the list: relative, without "..", so that it stays inside forward_dir.
fs::path sampleFile(const fs::path& dir, const std::string& name, const std::string& where) {
  const fs::path rel(name);
  bool inside = !rel.empty() && rel.is_relative() && name.find('\0') == std::string::npos;
  for (const auto& part : rel)
    if (part == "..") inside = false;
  if (!inside)
    throw Error(fmt::format("{}: {} is not a relative path inside forward_dir", where, Quoted(name)));
  return dir / rel;
}

// The files of the first n samples: one file per input each.
std::vector<std::vector<fs::path>> listSamples(const QuantizerOptionsNode& o, size_t inputs, const std::string& pass) {
  const fs::path dir(o.forward_dir);
  std::vector<std::vector<fs::path>> samples;
  if (!o.forward_list.empty()) {
    const std::string where = fmt::format("{}: forward_list \"{}\"", pass, o.forward_list);
    std::istringstream text(files::ReadWholeFile(fs::path(o.forward_list), where.c_str()));
    std::string line;
    for (int lineno = 1; std::getline(text, line); ++lineno) {
      std::istringstream tokens(line);
      std::vector<fs::path> files;
      for (std::string token; tokens >> token;) {
        if (files.empty() && token.front() == '#') break;
        files.push_back(sampleFile(dir, token, fmt::format("{}, line {}", where, lineno)));
      }
      if (files.empty()) continue;
      if (files.size() != inputs)
        throw Error(fmt::format("{}, line {}: {} file(s) for {} network input(s)", where, lineno, files.size(), inputs));
      samples.push_back(std::move(files));
    }
  } else {
    if (inputs != 1)
      throw Error(fmt::format("{}: without a forward_list the files of forward_dir are the samples of a network with "
                              "one input; this one has {}",
                              pass, inputs));
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path());
    if (ec) throw Error(fmt::format("{}: forward_dir \"{}\" cannot be read: {}", pass, o.forward_dir, ec.message()));
    std::sort(files.begin(), files.end());
    for (auto& f : files) samples.push_back({std::move(f)});
  }
  if (samples.size() < static_cast<size_t>(o.n))
    throw Error(fmt::format("{}: n is {}, but the calibration inputs name {} sample(s)", pass, o.n, samples.size()));
  samples.resize(static_cast<size_t>(o.n));
  return samples;
}

// What is known of one feature map.
struct MapStats {
  gorn::Value value;
  std::vector<int64_t> dims;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double absmax = 0.0;
  std::unique_ptr<Histogram> hist;
  std::vector<float> kept;  // the first pass's values, while they are kept for the histogram
};

// The first pass keeps the values of every feature map for the histograms when all of them
// over all samples take at most this; otherwise the samples run a second time.
constexpr uint64_t kKeptBytes = uint64_t{512} << 20;

// Bytes of the FP32 values the operations of the network make in one forward.
uint64_t fp32BytesPerForward(const gorn::Network& network) {
  uint64_t bytes = 0;
  for (const auto& op : network->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& v : op->outputs.vec()) {
      gorn::TensorType type = v.tensorType();
      if (type.defined() && type->element_dtype.defined() && type->element_dtype.isFP32())
        bytes += type.numElements() * sizeof(float);
    }
  }
  return bytes;
}

// The inputs and the output of a Concat, which moves values unchanged, are held at one
// scale in fixed point: the group takes the largest saturation of its members, so that its
// scale covers every branch and the move neither clips nor rounds again. (An Add rescales
// each operand to its output's scale; its operands keep their own, finer, scales.)
void shareSaturations(const gorn::Network& network, const std::unordered_map<const gorn::Object*, size_t>& index,
                      std::vector<SaturationChoice>& choices) {
  std::vector<size_t> parent(choices.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  auto join = [&](const std::vector<gorn::Value>& values) {
    std::optional<size_t> first;
    for (const auto& v : values) {
      auto found = index.find(v.get());
      if (found == index.end()) continue;
      if (!first) first = root(found->second);
      else parent[root(found->second)] = *first;
    }
  };
  for (const auto& op : network->ops.vec()) {
    if (!op.defined()) continue;
    if (!gorn::OpFactsOf(op.typeKey()).shared_scale) continue;
    std::vector<gorn::Value> members = arrayToVector(op->inputs);
    for (const auto& out : op->outputs.vec()) members.push_back(out);
    join(members);
  }
  std::vector<float> sat(choices.size(), 0.0f);
  std::vector<size_t> members(choices.size(), 0);
  for (size_t i = 0; i < choices.size(); ++i) {
    sat[root(i)] = std::max(sat[root(i)], choices[i].sat);
    ++members[root(i)];
  }
  for (size_t i = 0; i < choices.size(); ++i) {
    const size_t r = root(i);
    if (members[r] < 2) continue;
    choices[i].detail += fmt::format("; one scale with {} maps meeting in a Concat: sat {:.6g}",
                                     members[r] - 1, sat[r]);
    choices[i].sat = sat[r];
  }
}

}  // namespace

FeatureMaps CollectFeatureMaps(const gorn::Network& network, const std::vector<InputSpec>& inputs,
                               const QuantizerOptionsNode& o, const std::string& pass, const Logger& progress) {
  if (o.forward_dir.empty() && o.forward_list.empty()) return {};
  const auto samples = listSamples(o, inputs.size(), pass);
  const size_t batch = static_cast<size_t>(o.batch);
  std::vector<SampleReader> readers;
  for (const auto& in : inputs)
    readers.emplace_back(in, o.forward_mode == options::ForwardMode::image && in.from_image, batch, pass);

  // The session: the host backend on the host device; an operator it does not compute is
  // refused here.
  const std::vector<pask::Backend> backends{pask::Cpurun(new pask::CpurunNode())};
  const std::vector<pask::Device> devices{pask::HostDevice::Default()};
  const std::string running = fmt::format("{}: running the network over the calibration inputs", pass);
  pask::Session session;
  try {
    session = pask::Session::CreateByOrder(gorn::NetworkView::Of(network), backends, devices);
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", running, e.what()));
  }

  // Statistics by value id, in the order the values are made.
  std::vector<MapStats> maps;
  std::unordered_map<const gorn::Object*, size_t> index;
  // Ranges first; the histogram saturations then need the values again, kept from the
  // first pass when they fit in kKeptBytes, else from a second run over the samples.
  const bool search = o.saturation != options::Saturation::null;
  const size_t batches = (samples.size() + batch - 1) / batch;
  const uint64_t per_forward = fp32BytesPerForward(network);
  const bool keep = search && per_forward <= kKeptBytes / batches;
  const int passes = search && !keep ? 2 : 1;
  bool histograms = false;
  session.setPostCallBack([&](const pask::Session&, const gorn::Operation& op, const pask::Backend&,
                              std::vector<pask::Tensor>& outputs) {
    const auto& values = op->outputs.vec();
    for (size_t k = 0; k < values.size() && k < outputs.size(); ++k) {
      const gorn::Value& v = values[k];
      gorn::TensorType type = v.tensorType();
      if (!type.defined() || !type->element_dtype.defined() || !type->element_dtype.isFP32()) continue;
      auto [it, added] = index.emplace(v.get(), maps.size());
      if (added) {
        maps.emplace_back();
        maps.back().value = v;
        maps.back().dims = arrayToVector(type->shape);
      }
      MapStats& s = maps[it->second];
      const uint64_t count = type.numElements();
      const auto* data = reinterpret_cast<const float*>(outputs[k].hostData(false, "QuantizePass"));
      if (histograms) {
        if (s.hist) s.hist->add(data, count);
        continue;
      }
      // An infinity or NaN has every exponent bit set.
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      uint32_t nonfinite = 0;
#pragma omp simd reduction(min : lo) reduction(max : hi) reduction(| : nonfinite)
      for (uint64_t i = 0; i < count; ++i) {
        const float x = data[i];
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        nonfinite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      if (nonfinite)
        throw Error(fmt::format("value {} {} holds a value that is not finite", v->v_id, Quoted(v->name)));
      if (count == 0) continue;
      if (keep) {
        if (s.kept.empty()) s.kept.reserve(count * batches);
        s.kept.insert(s.kept.end(), data, data + count);
      }
      s.min = std::min(s.min, static_cast<double>(lo));
      s.max = std::max(s.max, static_cast<double>(hi));
      s.absmax = std::max({s.absmax, std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi))});
    }
  });

  progress.info(fmt::format("calibration over {} samples in {} batch(es) of {}, {} pass(es)", samples.size(),
                            batches, batch, passes));
  const auto start = std::chrono::steady_clock::now();
  auto runAll = [&](int round) {
    const char* what = round == 2 ? "histograms" : keep ? "ranges, values kept" : "ranges";
    for (size_t first = 0; first < samples.size(); first += batch) {
      std::vector<pask::Tensor> tensors;
      for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<fs::path> files;
        for (size_t b = first; b < first + batch; ++b) files.push_back(samples[b][i]);
        tensors.push_back(readers[i].read(files));
      }
      try {
        session.forward(tensors);
      } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", running, e.what()));
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      progress.info(fmt::format("calibration pass {} of {} ({}): batch {} of {}, {} of {} samples, {:.2f} s", round,
                                passes, what, first / batch + 1, batches, first + batch, samples.size(),
                                elapsed.count()));
    }
  };
  runAll(1);
  if (search) {
    for (auto& s : maps) {
      s.hist = std::make_unique<Histogram>(o.bin_num, s.absmax);
      s.hist->add(s.kept.data(), s.kept.size());
      std::vector<float>().swap(s.kept);
    }
    histograms = true;
    if (!keep) runAll(2);
  }

  const int64_t qmax = QuantizedMax(o.qdtype);
  std::vector<const Histogram*> hists;
  std::vector<double> absmax;
  for (const auto& s : maps) {
    hists.push_back(s.hist.get());
    absmax.push_back(s.absmax);
  }
  std::vector<SaturationChoice> choices =
      ChooseSaturations(o.saturation, hists, absmax, qmax, pask::Cpurun::getThreadsNum());
  if (o.saturation == options::Saturation::kld) shareSaturations(network, index, choices);
  FeatureMaps out;
  for (size_t i = 0; i < maps.size(); ++i) {
    MapStats& s = maps[i];
    SaturationChoice& choice = choices[i];
    const ScaleExp se = ScaleOf(choice.sat, qmax);
    logger::FtmpInfo info;
    info.dims = s.dims;
    info.true_min = {static_cast<float>(s.min)};
    info.true_max = {static_cast<float>(s.max)};
    info.max = {static_cast<float>(s.absmax)};
    info.sat = {choice.sat};
    info.zero_point = {0};
    info.scale = se.scale;
    info.exp = se.exp;
    out.lines.emplace_back(FtmpLine(s.value, info),
                           fmt::format("ftmp {} {}: {}", s.value->v_id, Quoted(s.value->name), choice.detail));
    out.values[SheetKey(s.value->v_id, pass)] = s.value;
    out.sheet[SheetKey(s.value->v_id, pass)] = std::move(info);
  }
  return out;
}

}  // namespace norvik::qt
