#pragma once

// The code generator: turns an adapted network into hardware operators. Operations are
// grouped (consecutive operations where each feeds only the next, unless no_mergeops),
// every value gets an address from a memory plan, and each group becomes one HardOp whose
// instruction block (32-bit words, below) says what the accelerator runs and where its
// operands lie.
// Grouping and placement are the shared planner's (norvik/planner/planner.h), with the
// rules below.
//
// Memory plan, in bytes, every region aligned to 64:
//   - values made and read inside one group live in on-chip memory (OCM) when ocmopt is
//     not 0, at offsets from 0 reused by every group; otherwise in DDR like the others;
//   - the network's inputs and the values that leave a group live in DDR from ddr_base
//     on; with etmopt not 0 a value's region is reused once its last reader has run
//     (first fit, in execution order), with etmopt 0 every value keeps its own;
//   - parameter blocks follow the activations in DDR, in the network's parameter order.
//
// Instruction block of a HardOp (little-endian uint32 words):
//   magic ('NVK1' for the generic generator, 'SEL1' for Selo), version 1, operation count,
//   rows, cols, cores, xlmopt, klmopt, icropt, ocmopt, etmopt;
//   then per operation: opcode (FNV-1a 32 of the operator's type key), input count,
//   output count, per operand a memory word (0 DDR, 1 OCM) followed by address low, address
//   high, bytes low, bytes high -- with icropt 1 an input at the address of the previous
//   operation's output is the single word 0xFFFFFFFF instead --, then the tile count
//   (output elements over rows * cols * 16 per tile) and the tiles of each core (split as
//   evenly as the count allows, earlier cores take the remainder).
// The HardOp keeps the operations' ids (origin_ops_id), their count (layer_count), the
// parameter blocks they read (params) and device_info: rows, cols, cores, ddr_base and the
// name=value pairs of the option device_info.

#include <cstdint>
#include <filesystem>
#include <string>

#include "norvik/gorn/network.h"
#include "norvik/utils/export.h"
#include "norvik/utils/stage_files.h"

namespace norvik::scb {

class NORVIK_API ScribaOptions {
 public:
  ScribaOptions(const std::string& json, const std::string& raw, const std::filesystem::path& jr_path,
                const std::filesystem::path& log_path, int32_t ddr_base, const std::string& path,
                const std::string& network, int32_t rows, int32_t cols, int32_t cores, int32_t xlmopt, int32_t klmopt,
                int32_t icropt, int32_t ocmopt, const std::string& device_info, bool no_mergeops, int32_t etmopt);
  ScribaOptions(const ScribaOptions& other);
  ScribaOptions(ScribaOptions&& other) noexcept;
  ScribaOptions& operator=(const ScribaOptions& other);
  ~ScribaOptions();

 private:
  uint64_t version_ = 1;  // the record's format, held by the library

 public:
  std::string json;
  std::string raw;
  std::filesystem::path jr_path;
  std::filesystem::path log_path;
  uint64_t ddr_base = 0;
  std::string path;
  std::string network;
  int32_t rows = 4;
  int32_t cols = 4;
  int32_t cores = 1;
  int32_t xlmopt = 3;
  int32_t klmopt = 3;
  int32_t icropt = 1;
  int32_t ocmopt = -1;
  std::string device_info;
  bool no_mergeops = false;
  int32_t etmopt = -1;
};

// Loads the adapted network (json and raw, or path/network.json and .raw: exactly one
// pair), generates its hardware operators and writes <jr_path>/<name>_gen.json and .raw
// and <log_path>/<name>_scriba.log. Returns 0; every failure raises norvik::Error.
NORVIK_API int32_t scriba(const ScribaOptions& options);

// The instruction family: the magic word of the blocks.
enum class Family : uint32_t { kGeneric = 0x314B564E /* "NVK1" */, kSelo = 0x314C4553 /* "SEL1" */ };

// Generates in place: replaces every group of operations of `net` by a HardOp. Checks the
// options first (geometry >= 1, levels in range, device_info pairs) and the network.
NORVIK_API void Generate(gorn::Network& net, const ScribaOptions& options, Family family, stage::StageLog& log);

}  // namespace norvik::scb
