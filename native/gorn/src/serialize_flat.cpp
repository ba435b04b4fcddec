// The flat (binary, little-endian) saved form.

#include <cstring>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "norvik/gorn/serialize.h"
#include "serialize_impl.h"

namespace norvik::gorn {

using namespace serialize_impl;

namespace {

constexpr char kFlatMagic[8] = {'N', 'V', 'K', 'G', 'F', 'L', 'A', 'T'};

class FlatWriter {
 public:
  explicit FlatWriter(std::ostream& os) : os_(os) {}
  void u8(uint8_t v) { os_.put(static_cast<char>(v)); }
  void u64(uint64_t v) {
    char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<char>(v >> (8 * k));
    os_.write(b, 8);
  }
  void str(std::string_view s) {
    u64(s.size());
    os_.write(s.data(), static_cast<std::streamsize>(s.size()));
  }

 private:
  std::ostream& os_;
};

class FlatReader {
 public:
  explicit FlatReader(std::string_view d) : d_(d) {}
  void need(uint64_t n) {
    if (n > d_.size() - pos_) throw Error(fmt::format("network flat file: truncated at byte {}", pos_));
  }
  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(d_[pos_++]);
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(d_[pos_ + k])) << (8 * k);
    pos_ += 8;
    return v;
  }
  std::string str() {
    uint64_t n = u64();
    need(n);
    std::string s(d_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  uint64_t remaining() const { return d_.size() - pos_; }
  std::string_view bytes(size_t n) {
    need(n);
    auto v = d_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

void SaveFlat(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveFlat");
  Graph g = CollectGraph(root);
  FlatWriter w(os);
  os.write(kFlatMagic, sizeof(kFlatMagic));
  w.u64(static_cast<uint64_t>(kFormatVersion));
  w.u64(static_cast<uint64_t>(g.root));
  w.u64(g.nodes.size());
  for (const NodeRec& rec : g.nodes) {
    w.str(rec.type);
    w.u64(static_cast<uint64_t>(rec.size));
    w.u64(rec.fields.size());
    for (const FieldRec& f : rec.fields) {
      w.str(f.name);
      w.u8(f.kind);
      switch (f.kind) {
        case kInt:
        case kRef: w.u64(static_cast<uint64_t>(f.i)); break;
        case kDouble: {
          uint64_t bits;
          std::memcpy(&bits, &f.d, 8);
          w.u64(bits);
          break;
        }
        case kBool: w.u8(f.b ? 1 : 0); break;
        case kString: w.str(f.s); break;
      }
    }
  }
}

ObjectRef LoadFlat(std::string_view data, uint32_t expected_type) {
  FlatReader r(data);
  if (data.size() < sizeof(kFlatMagic) || data.substr(0, sizeof(kFlatMagic)) != std::string_view(kFlatMagic, 8))
    throw Error("network flat file: not a network file of this format");
  r.bytes(sizeof(kFlatMagic));
  if (r.u64() != static_cast<uint64_t>(kFormatVersion)) throw Error("network flat file: unsupported format version");
  Graph g;
  g.root = static_cast<int64_t>(r.u64());
  uint64_t count = r.u64();
  // Every node takes at least 24 bytes: counts beyond what the data can hold are corrupt.
  if (count > r.remaining() / 24) throw Error("network flat file: bad node count");
  g.nodes.reserve(count);
  for (uint64_t n = 0; n < count; ++n) {
    NodeRec rec;
    rec.type = r.str();
    rec.size = static_cast<int64_t>(r.u64());
    uint64_t fields = r.u64();
    if (fields > r.remaining() / 10) throw Error("network flat file: bad field count");
    rec.fields.resize(fields);
    for (FieldRec& f : rec.fields) {
      f.name = r.str();
      uint8_t kind = r.u8();
      if (kind > kRef) throw Error("network flat file: bad field kind");
      f.kind = static_cast<Kind>(kind);
      switch (f.kind) {
        case kInt:
        case kRef: f.i = static_cast<int64_t>(r.u64()); break;
        case kDouble: {
          uint64_t bits = r.u64();
          std::memcpy(&f.d, &bits, 8);
          break;
        }
        case kBool: {
          uint8_t b = r.u8();
          if (b > 1) throw Error("network flat file: bad bool");
          f.b = b != 0;
          break;
        }
        case kString: f.s = r.str(); break;
      }
    }
    g.nodes.push_back(std::move(rec));
  }
  if (r.remaining() != 0) throw Error("network flat file: unexpected data after the end");
  return BuildGraph(g, expected_type);
}

}  // namespace norvik::gorn
