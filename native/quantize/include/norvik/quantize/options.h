#pragma once

// Options of a quantization: where the calibration inputs come from, the target family,
// the log directories, how saturation and scales are computed and in which type the
// parameters are stored. The quantize pass reads the node in memory, so the member order
// (and, with this standard library, every offset) is fixed; see the layout checks below.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "norvik/gorn/data_type.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/visitor.h"

namespace norvik::qt {

namespace options {

enum class ForwardMode : int32_t { ftmp = 0, image = 1 };
// 2 has no name: it selects the Solmet family.
enum class Target : int32_t { selo = 0, kavra = 1 };
enum class Saturation : int32_t { null = 0, kld = 1, ems = 2 };
enum class Per : int32_t { tensor = 0, channel = 1 };

// The values an enumeration takes: 0 to ValueCount - 1 (Target's 2 included).
constexpr int32_t ValueCount(ForwardMode) { return 2; }
constexpr int32_t ValueCount(Target) { return 3; }
constexpr int32_t ValueCount(Saturation) { return 3; }
constexpr int32_t ValueCount(Per) { return 2; }
template <typename E>
constexpr bool IsValue(E value) {
  return static_cast<int32_t>(value) >= 0 && static_cast<int32_t>(value) < ValueCount(value);
}

}  // namespace options

class NORVIK_API QuantizerOptionsNode : public gorn::NodeBase<QuantizerOptionsNode, gorn::Node> {
 public:
  QuantizerOptionsNode() = default;

  // No reflected attributes: the node is read by its members only.
  template <typename F>
  void visitFields(F&&) {}

  alignas(8) options::ForwardMode forward_mode = options::ForwardMode::ftmp;
  std::string forward_dir;
  std::string forward_list;
  std::string ftmp_csv;
  std::string raw_csv;
  std::string decode_dll;
  std::string input_norm;
  options::Target target = options::Target::selo;
  std::string mix_precision;
  std::string log_path;
  std::string jr_path;
  options::Saturation saturation = options::Saturation::null;
  options::Per per = options::Per::tensor;
  gorn::ScalarType qdtype;
  int32_t axis = 0;
  int32_t batch = 1;
  int32_t bin_num = 4096;
  int32_t reserved_int = 0;
  float smooth_alpha = 0.0f;
  bool before_relu = false;
  bool normalize = false;
  bool debug = false;
  bool precheck = false;
  bool variance_strategy = false;
  bool cosimilarity_strategy = false;
  bool lstm_strategy = false;
  uint8_t reserved_zero[5] = {};
  std::string reserved_text;
  bool asymmetric = false;
  int32_t n = 1;
  std::string no_transinput;
  std::string no_imgmake;
  // Set by run from no_transinput / no_imgmake: "true" (all inputs) or an index list.
  bool no_imgmake_all = false;
  bool no_transinput_all = false;
  std::vector<int32_t> no_transinput_indexes;
  std::vector<int32_t> no_imgmake_indexes;
  std::vector<int32_t> reserved_list;
};

class NORVIK_API QuantizerOptions : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(QuantizerOptions, gorn::ObjectRef, QuantizerOptionsNode)

  // Every option, in the order of the Python keywords.
  QuantizerOptions(options::ForwardMode forward_mode, std::string forward_dir, std::string forward_list,
                   options::Target target, std::string log_path, std::string jr_path, options::Saturation saturation,
                   options::Per per, gorn::ScalarType qdtype, std::string mix_precision, std::string ftmp_csv,
                   std::string raw_csv, std::string decode_dll, std::string input_norm, int32_t n, int32_t axis,
                   int32_t batch, int32_t bin_num, float smooth_alpha, bool before_relu, bool normalize, bool debug,
                   bool precheck, bool variance_strategy, bool cosimilarity_strategy, bool lstm_strategy,
                   bool asymmetric, std::string no_transinput, std::string no_imgmake);
};

// ---- the layout the quantize pass relies on ---------------------------------------------
// offsetof on a class with virtual functions is conditionally supported; GCC and Clang give
// the real offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
namespace layout {
constexpr bool kStandardSizes =
    sizeof(std::string) == 32 && sizeof(std::vector<int32_t>) == 24 && sizeof(gorn::ObjectRef) == 16;
static_assert(!kStandardSizes || (offsetof(QuantizerOptionsNode, forward_mode) == 16 &&
                                  offsetof(QuantizerOptionsNode, forward_dir) == 24 &&
                                  offsetof(QuantizerOptionsNode, forward_list) == 56 &&
                                  offsetof(QuantizerOptionsNode, ftmp_csv) == 88 &&
                                  offsetof(QuantizerOptionsNode, raw_csv) == 120 &&
                                  offsetof(QuantizerOptionsNode, decode_dll) == 152 &&
                                  offsetof(QuantizerOptionsNode, input_norm) == 184 &&
                                  offsetof(QuantizerOptionsNode, target) == 216 &&
                                  offsetof(QuantizerOptionsNode, mix_precision) == 224 &&
                                  offsetof(QuantizerOptionsNode, log_path) == 256 &&
                                  offsetof(QuantizerOptionsNode, jr_path) == 288 &&
                                  offsetof(QuantizerOptionsNode, saturation) == 320 &&
                                  offsetof(QuantizerOptionsNode, per) == 324 &&
                                  offsetof(QuantizerOptionsNode, qdtype) == 328 &&
                                  offsetof(QuantizerOptionsNode, axis) == 344 &&
                                  offsetof(QuantizerOptionsNode, batch) == 348 &&
                                  offsetof(QuantizerOptionsNode, bin_num) == 352 &&
                                  offsetof(QuantizerOptionsNode, reserved_int) == 356 &&
                                  offsetof(QuantizerOptionsNode, smooth_alpha) == 360 &&
                                  offsetof(QuantizerOptionsNode, before_relu) == 364 &&
                                  offsetof(QuantizerOptionsNode, lstm_strategy) == 370 &&
                                  offsetof(QuantizerOptionsNode, reserved_text) == 376 &&
                                  offsetof(QuantizerOptionsNode, asymmetric) == 408 &&
                                  offsetof(QuantizerOptionsNode, n) == 412 &&
                                  offsetof(QuantizerOptionsNode, no_transinput) == 416 &&
                                  offsetof(QuantizerOptionsNode, no_imgmake) == 448 &&
                                  offsetof(QuantizerOptionsNode, no_imgmake_all) == 480 &&
                                  offsetof(QuantizerOptionsNode, no_transinput_all) == 481 &&
                                  offsetof(QuantizerOptionsNode, no_transinput_indexes) == 488 &&
                                  offsetof(QuantizerOptionsNode, no_imgmake_indexes) == 512 &&
                                  offsetof(QuantizerOptionsNode, reserved_list) == 536 &&
                                  sizeof(QuantizerOptionsNode) == 560),
              "QuantizerOptionsNode: the quantize pass expects this member layout");
}  // namespace layout
#pragma GCC diagnostic pop

}  // namespace norvik::qt
