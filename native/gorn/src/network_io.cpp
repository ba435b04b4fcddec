// Network files: the graph saved as JSON or flat files (through the generic persistence of
// serialize.h) and loaded back.

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "norvik/gorn/network.h"
#include "norvik/gorn/serialize.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

Network finishLoad(ObjectRef root, const char* where) {
  Network net = downcastRef<Network>(std::move(root));
  if (!net.defined()) throw Error(fmt::format("{}: the file holds no network", where));
  auto* n = net.get();
  int64_t fw = static_cast<int64_t>(n->framework_kind);
  if (fw < 0 || fw > static_cast<int64_t>(Framework::ONNX))
    throw Error(fmt::format("{}: unknown framework kind {}", where, fw));
  if (!n->ai_target.defined()) throw Error(fmt::format("{}: the network has no target", where));
  // What editing guarantees, a file must hold too: ids that find one operation or value,
  // and one producer per value.
  std::unordered_set<int64_t> op_ids, v_ids;
  for (const auto& op : n->ops.vec()) {
    if (!op.defined()) throw Error(fmt::format("{}: an operation of the list is missing", where));
    auto* o = static_cast<OperationNode*>(op.get());
    if (o->op_id >= 0 && !op_ids.insert(o->op_id).second)
      throw Error(fmt::format("{}: op_id {} is given twice", where, o->op_id));
    for (const auto& v : o->outputs.vec()) {
      if (!v.defined()) continue;
      if (v.get()->producer != o)
        throw Error(fmt::format("{}: value {} is an output of two operations", where, v.get()->v_id));
      if (v.get()->v_id >= 0 && !v_ids.insert(v.get()->v_id).second)
        throw Error(fmt::format("{}: v_id {} is given twice", where, v.get()->v_id));
    }
  }
  n->bindAll();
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
  return finishLoad(LoadJson(text, NetworkNode::RuntimeTypeIndex()), "Network::CreateFromJsonFile");
}

Network Network::CreateFromFlatFile(const std::filesystem::path& path) {
  std::string data = files::ReadWholeFile(path, "Network::CreateFromFlatFile");
  return finishLoad(LoadFlat(data, NetworkNode::RuntimeTypeIndex()), "Network::CreateFromFlatFile");
}

}  // namespace norvik::gorn
