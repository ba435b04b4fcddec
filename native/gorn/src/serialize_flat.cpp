// The flat saved form: FlatBuffers, schema native/gorn/schema/network.fbs.

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "network_generated.h"
#include "norvik/gorn/serialize.h"
#include "serialize_impl.h"

namespace norvik::gorn {

namespace serialize_impl {

// Builder state kept behind a pointer: entries are built into the one buffer as they arrive, and
// their offsets are held until finish wraps them in the network table.
struct FlatSink::State {
  // The builder starts with a 65536-byte buffer and grows it as entries are added.
  flatbuffers::FlatBufferBuilder fbb{1 << 16};
  std::vector<flatbuffers::Offset<fb::Node>> nodes;
  std::vector<flatbuffers::Offset<fb::Value>> values;
  std::vector<flatbuffers::Offset<fb::Operation>> ops;

  template <typename T>
  flatbuffers::Offset<flatbuffers::Vector<T>> vec(const std::vector<T>& v) {
    // An empty list gives offset 0, so the field is left out of the table and the reader sees a
    // null vector for it.
    return v.empty() ? 0 : fbb.CreateVector(v);
  }
  flatbuffers::Offset<flatbuffers::String> str(const std::string& s) { return s.empty() ? 0 : fbb.CreateString(s); }

  flatbuffers::Offset<fb::Fields> fields(const FieldLists* f) {
    // No attribute record at all means the reader keeps the new object's own field values.
    if (f == nullptr) return 0;
    auto ints = vec(f->ints);
    auto doubles = vec(f->doubles);
    auto bools = vec(f->bools);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> strings = 0;
    if (!f->strings.empty()) strings = fbb.CreateVectorOfStrings(f->strings);
    auto refs = vec(f->refs);
    return fb::CreateFields(fbb, ints, doubles, bools, strings, refs);
  }
};

FlatSink::FlatSink() : s_(new State()) {}
FlatSink::~FlatSink() { delete s_; }

void FlatSink::node(const NodeEntry& e) {
  const FieldLists& f = e.fields;
  auto ints = s_->vec(f.ints);
  auto doubles = s_->vec(f.doubles);
  auto bools = s_->vec(f.bools);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> strings = 0;
  if (!f.strings.empty()) strings = s_->fbb.CreateVectorOfStrings(f.strings);
  auto refs = s_->vec(f.refs);
  // The offset is kept in arrival order, so a node's index in the file is its place in this
  // vector, which references and clone_of rely on.
  s_->nodes.push_back(fb::CreateNode(s_->fbb, e.type, e.size, e.clone_of, ints, doubles, bools, strings, refs));
}

namespace {
// An id as the step from the previous one plus one (wrapping, as the reader adds it back).
int64_t idStep(int64_t id, int64_t& previous) {
  // Worked case: previous 5 and id 9 give step 3, and the reader adds 3 + 1 back to 5. Unsigned
  // arithmetic makes the wrap defined for any pair of ids.
  int64_t step = static_cast<int64_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(previous) - 1);
  previous = id;
  return step;
}
}  // namespace

void FlatSink::value(const ValueEntry& e) {
  auto name = s_->str(e.name);
  auto attrs = s_->fields(e.attrs);
  s_->values.push_back(
      fb::CreateValue(s_->fbb, e.type, idStep(e.v_id, last_v_id_), name, e.dtype, e.mtype, attrs));
}

void FlatSink::op(const OpEntry& e) {
  auto name = s_->str(e.name);
  // Inputs come first and then outputs in one reused list; the stored input count lets the reader
  // split links into [0, inputs) and [inputs, count).
  links_.assign(e.inputs.begin(), e.inputs.end());
  links_.insert(links_.end(), e.outputs.begin(), e.outputs.end());
  auto links = s_->vec(links_);
  auto attrs = s_->fields(e.attrs);
  s_->ops.push_back(fb::CreateOperation(s_->fbb, e.type, idStep(e.op_id, last_op_id_), name, links,
                                        static_cast<uint32_t>(e.inputs.size()), e.compile_target, e.tags, attrs));
}

// FlatBuffers needs children built before the table that refers to them, so the type names and the
// three entry vectors are created only here, after every entry.
void FlatSink::finish(const std::vector<std::string_view>& types, int32_t root) {
  auto& fbb = s_->fbb;
  std::vector<flatbuffers::Offset<flatbuffers::String>> keys;
  keys.reserve(types.size());
  for (auto t : types) keys.push_back(fbb.CreateString(t.data(), t.size()));
  auto types_vec = fbb.CreateVector(keys);
  auto nodes = fbb.CreateVector(s_->nodes);
  auto values = fbb.CreateVector(s_->values);
  auto ops = fbb.CreateVector(s_->ops);
  fbb.Finish(fb::CreateNetwork(fbb, kFormatVersion, types_vec, root, nodes, values, ops), fb::NetworkIdentifier());
}

std::string_view FlatSink::data() const {
  // The view points into the builder's buffer: it is complete only after finish and lives only as
  // long as this sink.
  return std::string_view(reinterpret_cast<const char*>(s_->fbb.GetBufferPointer()), s_->fbb.GetSize());
}

}  // namespace serialize_impl

using namespace serialize_impl;

namespace {
constexpr const char* kFlatWhat = "network flat file";
// The first bytes of the hand-made binary form that came before.
constexpr std::string_view kEarlierFlatMagic("NVKGFLAT", 8);
}  // namespace

void SaveFlat(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveFlat");
  FlatSink sink;
  WalkGraph(root, sink);
  std::string_view data = sink.data();
  os.write(data.data(), static_cast<std::streamsize>(data.size()));
}

ObjectRef LoadFlat(std::string_view data, uint32_t expected_type) {
  // substr keeps the comparison valid for inputs shorter than the magic.
  if (data.substr(0, kEarlierFlatMagic.size()) == kEarlierFlatMagic)
    throw Error(fmt::format("{}: format version 1 is an earlier one, no longer read (this library reads version {})",
                            kFlatWhat, kFormatVersion));
  return BuildFromFlat(data, expected_type, kFlatWhat);
}

}  // namespace norvik::gorn
