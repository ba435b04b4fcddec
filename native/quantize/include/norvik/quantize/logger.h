#pragma once

// The record of one quantization: its two log files and its statistics sheets, one record
// per feature map (FtmpInfo) and per parameter block (RawInfo), keyed by value id. The
// quantize pass fills the node in memory, so the member order is fixed; the records and
// the tree-node sizes of the maps also keep their byte layout with this standard library
// (checked below), while a map or a path object itself has this library's own size.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/quantize/options.h"
#include "norvik/utils/logger.h"

namespace norvik::qt {

namespace logger {

// Statistics of one layer's feature map (one value for the whole tensor).
struct FtmpInfo {
  std::vector<int64_t> dims;
  std::vector<float> true_min;
  std::vector<float> true_max;
  std::vector<float> max;  // largest absolute value seen
  std::vector<float> sat;  // the saturation the scale is made from
  std::vector<float> normratio;
  std::vector<int64_t> zero_point;
  float scale = 0.0f;
  int32_t exp = 0;
};

// Statistics of one parameter block, per channel (one entry for the whole tensor when it
// is quantized per tensor).
struct RawInfo {
  std::vector<int64_t> dims;
  std::vector<float> max;
  std::vector<float> sat;
  std::vector<float> scale;
  std::vector<int32_t> exp;
};

}  // namespace logger

class NORVIK_API QuantizerLoggerNode : public gorn::NodeBase<QuantizerLoggerNode, gorn::Node> {
 public:
  QuantizerLoggerNode() = default;

  template <typename F>
  void visitFields(F&&) {}

  // Maps kept for the quantize pass's own use; nothing in this library fills them.
  using PlainMap = std::map<int32_t, int32_t>;
  using ListMap = std::map<int64_t, std::vector<float>>;
  using HandlePairMap = std::map<int64_t, std::pair<gorn::ObjectRef, gorn::ObjectRef>>;
  using TextMap = std::map<int64_t, std::string>;
  using HandleMap = std::map<int64_t, gorn::ObjectRef>;
  using TextListMap = std::map<int64_t, std::vector<std::string>>;

  PlainMap reserved_plain0, reserved_plain1, reserved_plain2, reserved_plain3;
  ListMap reserved_list0, reserved_list1, reserved_list2, reserved_list3;
  PlainMap reserved_plain4;
  ListMap reserved_list4, reserved_list5, reserved_list6;
  HandlePairMap reserved_pairs;
  TextMap reserved_texts;
  HandleMap reserved_handles;
  PlainMap reserved_plain5;
  ListMap reserved_list7, reserved_list8;
  TextListMap reserved_text_lists;

  std::map<int32_t, logger::FtmpInfo> ftmp_sheet;
  std::map<int32_t, logger::RawInfo> raw_sheet;
  std::filesystem::path log_dir;
  std::string network_name;
  // Set by the quantize pass once it has filled the sheets.
  bool filled = false;
  Logger autotuning_logger;
  Logger quantize_logger;
};

class NORVIK_API QuantizerLogger : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(QuantizerLogger, gorn::ObjectRef, QuantizerLoggerNode)
};

// The logger of a quantization of `network` with `options`: the directory named after the
// network inside the options' log_path and the options' jr_path are created when missing,
// and the logs go to <log_path>/<name>/<name>_quantize.log and
// <name>_quantize_autotuning.log. No file is opened before those paths are known. An empty
// log_path writes no log files: the loggers have no sink and no directory is made for them.
// Refused (norvik::Error): undefined handles, and, with a log_path, a network name that is
// not a plain directory name (empty, ".", "..", absolute, or holding a separator or a NUL
// byte), since it must not reach outside log_path; a directory <log_path>/<name> that is a
// symbolic link is refused too. File-system failures raise std::filesystem::filesystem_error.
NORVIK_API QuantizerLogger makeQuantizerLogger(const gorn::Network& network, const QuantizerOptions& options);

// ---- the layout the quantize pass relies on ---------------------------------------------
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
namespace layout {
static_assert(!kStandardSizes || (sizeof(logger::FtmpInfo) == 176 && offsetof(logger::FtmpInfo, zero_point) == 144 &&
                                  offsetof(logger::FtmpInfo, scale) == 168 && offsetof(logger::FtmpInfo, exp) == 172),
              "FtmpInfo: the quantize pass expects this layout");
static_assert(!kStandardSizes || (sizeof(logger::RawInfo) == 120 && offsetof(logger::RawInfo, exp) == 96),
              "RawInfo: the quantize pass expects this layout");
static_assert(!kStandardSizes || sizeof(Logger) == 56, "Logger: the quantize pass expects 56 bytes");
// A tree node is 32 bytes of links and colour followed by the entry.
template <typename M>
constexpr size_t kTreeNodeBytes = 32 + sizeof(typename M::value_type);
static_assert(!kStandardSizes ||
                  (kTreeNodeBytes<QuantizerLoggerNode::PlainMap> == 40 &&
                   kTreeNodeBytes<QuantizerLoggerNode::ListMap> == 64 &&
                   kTreeNodeBytes<QuantizerLoggerNode::HandlePairMap> == 72 &&
                   kTreeNodeBytes<QuantizerLoggerNode::TextMap> == 72 &&
                   kTreeNodeBytes<QuantizerLoggerNode::HandleMap> == 56 &&
                   kTreeNodeBytes<QuantizerLoggerNode::TextListMap> == 64 &&
                   kTreeNodeBytes<decltype(QuantizerLoggerNode::ftmp_sheet)> == 216 &&
                   kTreeNodeBytes<decltype(QuantizerLoggerNode::raw_sheet)> == 160),
              "QuantizerLoggerNode: the quantize pass expects these map entries");
}  // namespace layout
#pragma GCC diagnostic pop

}  // namespace norvik::qt
