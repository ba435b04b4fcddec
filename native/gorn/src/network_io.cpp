// Network files: the graph saved as JSON or flat files (through the generic persistence of
// serialize.h) and loaded back.

#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "norvik/gorn/network.h"
#include "norvik/gorn/serialize.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

// What editing guarantees, a file must hold too: ids that find one operation or value,
// and one producer per value. Ids rising in list order are unique without a set; at the
// first one that does not rise, one pass with sets over the whole list finds where the
// first id given twice lies, and the check raises when the load gets there.
class UniqueIds {
 public:
  explicit UniqueIds(const char* where) : where_(where) {}
  // The op_id of ops[i] (output -1) or the v_id of its output `output`.
  void check(const ArrayStorage<Operation>& ops, size_t i, int64_t output, int64_t id) {
    int64_t& last = output < 0 ? last_op_ : last_v_;
    if (!scanned_ && id > last) {
      last = id;
      return;
    }
    if (!scanned_) findRepeat(ops);
    if (i == repeat_op_ && output == repeat_output_)
      throw Error(fmt::format("{}: {} {} is given twice", where_, output < 0 ? "op_id" : "v_id", id));
  }

 private:
  void findRepeat(const ArrayStorage<Operation>& ops) {
    scanned_ = true;
    std::unordered_set<int64_t> op_ids, v_ids;
    op_ids.reserve(ops.size());
    v_ids.reserve(ops.size());
    for (size_t k = 0; k < ops.size() && ops[k].defined(); ++k) {
      auto* o = static_cast<OperationNode*>(ops[k].get());
      if (o->op_id >= 0 && !op_ids.insert(o->op_id).second) return setRepeat(k, -1);
      const auto& v = o->outputs.vec();
      for (size_t j = 0; j < v.size(); ++j)
        if (v[j].defined() && v[j].get()->v_id >= 0 && !v_ids.insert(v[j].get()->v_id).second)
          return setRepeat(k, static_cast<int64_t>(j));
    }
  }
  void setRepeat(size_t op, int64_t output) {
    repeat_op_ = op;
    repeat_output_ = output;
  }
  const char* where_;
  bool scanned_ = false;
  int64_t last_op_ = -1, last_v_ = -1;
  size_t repeat_op_ = std::numeric_limits<size_t>::max();
  int64_t repeat_output_ = -1;
};

// Refuses a value id outside what the process holds (Value::validId), naming the file
// (when there is one) and the id.
struct IdRange {
  const char* where;
  const std::filesystem::path* file;
  void check(int64_t v_id) const {
    if (Value::validId(v_id)) return;
    std::string in = file ? fmt::format(" in '{}'", file->string()) : std::string();
    throw Error(fmt::format("{}: value id {}{} is outside 0 to {}", where, v_id, in, Value::kMaxId));
  }
};

Network finishLoad(ObjectRef root, const char* where, const std::filesystem::path* file = nullptr) {
  Network net = downcastRef<Network>(std::move(root));
  if (!net.defined()) throw Error(fmt::format("{}: the file holds no network", where));
  auto* n = net.get();
  int64_t fw = static_cast<int64_t>(n->framework_kind);
  if (fw < 0 || fw > static_cast<int64_t>(Framework::ONNX))
    throw Error(fmt::format("{}: unknown framework kind {}", where, fw));
  if (!n->ai_target.defined()) throw Error(fmt::format("{}: the network has no target", where));
  // One pass checks and binds each operation, so that its nodes are touched once (a
  // failed check drops the network). An operation met bound to this network already is
  // listed twice.
  const auto& ops = n->ops.vec();
  UniqueIds ids(where);
  IdRange range{where, file};
  bool twice = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].defined()) throw Error(fmt::format("{}: an operation of the list is missing", where));
    auto* o = static_cast<OperationNode*>(ops[i].get());
    if (o->op_id >= 0) ids.check(ops, i, -1, o->op_id);
    // Every value an operation reads or holds as an attribute; the outputs are checked
    // below.
    for (const auto& v : o->inputs.vec())
      if (v.defined()) range.check(v.get()->v_id);
    o->visitParamsAttrs(
        true, [](const Params& p, void* r) { static_cast<const IdRange*>(r)->check(p->v_id); },
        &range);
    const auto& outs = o->outputs.vec();
    for (size_t j = 0; j < outs.size(); ++j) {
      if (!outs[j].defined()) continue;
      range.check(outs[j].get()->v_id);
      if (outs[j].get()->producer != o)
        throw Error(fmt::format("{}: value {} is an output of two operations", where, outs[j].get()->v_id));
      if (outs[j].get()->v_id >= 0) ids.check(ops, i, static_cast<int64_t>(j), outs[j].get()->v_id);
    }
    twice = twice || o->network == n;
    if (o->network == nullptr) {
      n->bindOp(o);
      o->slot = static_cast<int64_t>(i);
    }
  }
  // Raised after the checks of every operation, as binding the list at the end would.
  if (twice) throw Error("Network: an operation appears twice in the list");
  return net;
}

}  // namespace

Network Network::copyWithDigest(const std::pair<std::string, uint64_t>* digest) const {
  auto* self = node("Network::dumpJson");
  if (!digest) return *this;
  Network copy(self->cloneNode(1));
  copy->params_md5 = digest->first;
  copy->params_bytes = digest->second;
  return copy;
}

namespace {

// The digest of net's parameters when asked for.
std::optional<std::pair<std::string, uint64_t>> digestIf(const Network& net, bool calc_md5) {
  if (!calc_md5) return std::nullopt;
  return net.paramsDigest();
}

}  // namespace

void Network::dumpJson(std::ostream& os, bool calc_md5) const {
  node("Network::dumpJson");
  auto digest = digestIf(*this, calc_md5);
  SaveJson(copyWithDigest(digest ? &*digest : nullptr), os);
}

void Network::dumpJsonToFile(const std::filesystem::path& path, bool calc_md5, bool validate_) const {
  node("Network::dumpJsonToFile");
  if (validate_) validate();
  auto digest = digestIf(*this, calc_md5);
  Network copy = copyWithDigest(digest ? &*digest : nullptr);
  files::WriteWholeFile(path, "Network::dumpJsonToFile", [&](std::ostream& os) { SaveJson(copy, os); });
}

void Network::dumpFlatToFile(const std::filesystem::path& path, bool calc_md5, bool validate_) const {
  node("Network::dumpFlatToFile");
  if (validate_) validate();
  auto digest = digestIf(*this, calc_md5);
  Network copy = copyWithDigest(digest ? &*digest : nullptr);
  files::WriteWholeFile(path, "Network::dumpFlatToFile", [&](std::ostream& os) { SaveFlat(copy, os); });
}

Network Network::CreateFromJson(std::string_view text) {
  return finishLoad(LoadJson(text, NetworkNode::RuntimeTypeIndex()), "Network::CreateFromJson");
}

Network Network::CreateFromJsonFile(const std::filesystem::path& path) {
  std::string text = files::ReadWholeFile(path, "Network::CreateFromJsonFile");
  return finishLoad(LoadJson(text, NetworkNode::RuntimeTypeIndex()), "Network::CreateFromJsonFile", &path);
}

Network Network::CreateFromFlatFile(const std::filesystem::path& path) {
  std::string data = files::ReadWholeFile(path, "Network::CreateFromFlatFile");
  return finishLoad(LoadFlat(data, NetworkNode::RuntimeTypeIndex()), "Network::CreateFromFlatFile", &path);
}

}  // namespace norvik::gorn
