/*
 * Saves an object graph to a stream and loads it back, either as JSON text or as a little-endian
 * binary form. Both encodings go through one in-memory Graph of numbered node records. Saving runs
 * Collector over the nodes to build the Graph, and SaveJson or SaveFlat then writes it. Loading
 * turns text (JsonParser) or bytes (FlatReader) into a Graph, and Builder creates and fills the
 * nodes from it. Collector and Builder both pass an attribute visitor to each node's accept, so
 * fields are read back in the order they were written and are matched by name and kind.
 */
#include "norvik/gorn/serialize.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

namespace {

// ---------------------------------------------------------------------------------------
// In-memory form shared by both encodings: nodes in discovery order, each with its type
// name, its element count (arrays and maps) and its fields in visiting order.
enum Kind : uint8_t { kInt = 0, kDouble = 1, kBool = 2, kString = 3, kRef = 4 };

struct FieldRec {
  std::string name;
  // Only the member that matches kind carries the value; the others keep their defaults.
  Kind kind = kInt;
  int64_t i = 0;  // integer, or node index of a reference (-1: undefined handle)
  double d = 0;
  bool b = false;
  std::string s;
};

struct NodeRec {
  std::string type;
  int64_t size = -1;  // elements of an array or map node; -1 for other nodes
  std::vector<FieldRec> fields;
};

struct Graph {
  int64_t root = 0;
  std::vector<NodeRec> nodes;
};

// Limits reference nesting while building, so a long chain in a file ends in an error instead of
// deep recursion in materialize.
constexpr int kMaxDepth = 200;
constexpr const char* kJsonFormat = "norvik.gorn.graph";
// Both encodings write this value, and both loaders reject any other.
constexpr int64_t kFormatVersion = 1;
constexpr char kFlatMagic[8] = {'N', 'V', 'K', 'G', 'F', 'L', 'A', 'T'};

// Text read from a file, fit for a message: bytes outside printable ASCII escaped, and
// long text cut (messages must be valid UTF-8 and of reasonable length).
std::string shown(std::string_view text) {
  std::string out;
  // At most 96 bytes are shown, with other bytes escaped; a newline byte, for instance, appears as
  // \x0a.
  for (unsigned char c : text.substr(0, 96)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 96) out += "...";
  return out;
}

std::string_view registryName(const Object* node) { return TypeRegistry::Name(node->typeIndex()); }

bool isArrayNode(const Object* node) {
  return TypeRegistry::IsDerived(node->typeIndex(), ArrayNodeBase::RuntimeTypeIndex());
}

// ---------------------------------------------------------------------------------------
// Collecting a graph from nodes: breadth first, so deep graphs need no deep recursion.
class Collector {
 public:
  // The root gets index 0, or -1 when it is null. indexOf queues a node at the moment it hands out
  // the next index, and the queue is first in, first out. Records are therefore pushed in index
  // order, so nodes[i] always describes the node numbered i.
  Graph run(const ObjectRef& root) {
    Graph g;
    g.root = indexOf(root.get());
    while (!pending_.empty()) {
      Object* node = pending_.front();
      pending_.pop_front();
      NodeRec rec;
      rec.type = std::string(registryName(node));
      // Array nodes record their element count and map nodes their entry count; all other nodes
      // keep -1.
      if (isArrayNode(node)) {
        rec.size = static_cast<ArrayNodeBase*>(node)->size();
      } else if (TypeRegistry::IsDerived(node->typeIndex(), MapNode::RuntimeTypeIndex())) {
        rec.size = static_cast<int64_t>(static_cast<MapNode*>(node)->entries.size());
      }
      FieldWriter writer(*this, rec);
      // References met while visiting are numbered and queued by indexOf rather than followed, so
      // the graph is walked without recursion.
      node->accept(writer);
      g.nodes.push_back(std::move(rec));
    }
    return g;
  }

 private:
  class FieldWriter : public AttrVisitor {
   public:
    FieldWriter(Collector& c, NodeRec& rec) : c_(c), rec_(rec) {}
    void visit(const char* name, int64_t* v) override { add(name, kInt).i = *v; }
    void visit(const char* name, double* v) override { add(name, kDouble).d = *v; }
    void visit(const char* name, bool* v) override { add(name, kBool).b = *v; }
    void visit(const char* name, std::string* v) override { add(name, kString).s = *v; }
    // A reference field stores the target's index, or -1 for an undefined handle.
    void visit(const char* name, ObjectRef* v, const HandleInfo&) override { add(name, kRef).i = c_.indexOf(v->get()); }

   private:
    FieldRec& add(const char* name, Kind kind) {
      rec_.fields.emplace_back();
      rec_.fields.back().name = name ? name : "";
      rec_.fields.back().kind = kind;
      return rec_.fields.back();
    }
    Collector& c_;
    NodeRec& rec_;
  };

  // A node already seen returns its first index. Shared and cyclic references therefore map to one
  // record, and each node is queued only once.
  int64_t indexOf(Object* node) {
    if (node == nullptr) return -1;
    auto it = index_.find(node);
    if (it != index_.end()) return it->second;
    int64_t idx = static_cast<int64_t>(index_.size());
    index_.emplace(node, idx);
    pending_.push_back(node);
    return idx;
  }

  std::unordered_map<Object*, int64_t> index_;
  std::deque<Object*> pending_;
};

// ---------------------------------------------------------------------------------------
// Building nodes from a graph. A node is created when a field first refers to it, by its
// type key, checked against the class the field allows, and filled by visiting it.
class Builder {
 public:
  // made_ holds the built node for each index. state_ marks each index as 0 (not started), 1
  // (being filled) or 2 (done).
  explicit Builder(const Graph& g) : g_(g), made_(g.nodes.size()), state_(g.nodes.size(), 0) {}

  ObjectRef run(uint32_t expected_type) {
    ObjectRef root;
    HandleInfo info{"root", expected_type};
    materialize(g_.root, info, &root, 0);
    // A root index of -1 leaves root undefined, which ends up here.
    if (!root.defined()) throw Error("network file: the root node is missing");
    return root;
  }

  // A negative index empties the field. A finished node is shared with each later field that
  // refers to it, after it is checked against that field's type. A reference to a node still being
  // filled means the node reaches itself, so cyclic graphs are rejected on loading.
  void materialize(int64_t idx, const HandleInfo& info, ObjectRef* field, int depth) {
    if (idx < 0) {
      field->release();
      return;
    }
    if (idx >= static_cast<int64_t>(g_.nodes.size()))
      throw Error(fmt::format("network file: reference to node {} of {}", idx, g_.nodes.size()));
    // depth counts reference levels from the root at 0, and each nested reference adds one.
    if (depth > kMaxDepth) throw Error("network file: nodes nested too deeply");
    const NodeRec& rec = g_.nodes[static_cast<size_t>(idx)];
    if (state_[idx] == 2) {
      requireType(made_[idx].get(), info, rec.type);
      *field = made_[idx];
      return;
    }
    if (state_[idx] == 1) throw Error("network file: node " + std::to_string(idx) + " contains itself");

    // The field's current value is passed so that an array field can reuse its own node.
    ObjectRef node = create(rec, info, *field);
    requireType(node.get(), info, rec.type);
    // Setting state 1 before visiting lets a reference back to this node be caught during the
    // visit.
    state_[idx] = 1;
    FieldReader reader(*this, rec, depth + 1);
    node->accept(reader);
    // Throws when the record holds more fields than the node visited.
    reader.finish();
    state_[idx] = 2;
    made_[idx] = node;
    *field = std::move(node);
  }

 private:
  static void requireType(const Object* node, const HandleInfo& info, const std::string& type) {
    if (!TypeRegistry::IsDerived(node->typeIndex(), info.node_type)) {
      throw Error(fmt::format("network file: a node of type {} where {} is expected", shown(type),
                              TypeRegistry::Name(info.node_type)));
    }
  }

  // A fresh node for rec. Arrays cannot be made by key: the field's own (default) array
  // node of the same class is reused, made exclusive first.
  ObjectRef create(const NodeRec& rec, const HandleInfo& info, const ObjectRef& existing) {
    // The element count must lie in 0..max(field count, 65536). For maps, each entry takes two
    // fields, so a map of 3 entries needs exactly 6 fields. Arrays pass 0 and get only the range
    // check.
    auto checkSize = [&](int64_t per_element) {
      int64_t limit = std::max<int64_t>(static_cast<int64_t>(rec.fields.size()), 1 << 16);
      if (rec.size < 0 || rec.size > limit || (per_element > 0 && rec.size * per_element != static_cast<int64_t>(rec.fields.size())))
        throw Error(fmt::format("network file: node of type {} has a bad element count {}", shown(rec.type), rec.size));
    };
    if (rec.type == TypeRegistry::Name(StringNode::RuntimeTypeIndex())) return ObjectRef(new StringNode());
    if (rec.type == TypeRegistry::Name(MapNode::RuntimeTypeIndex())) {
      checkSize(2);
      ObjectRef map(new MapNode());
      static_cast<MapNode*>(map.get())->entries.resize(static_cast<size_t>(rec.size));
      return map;
    }
    // Reuse happens only when the field already holds an array whose class name is exactly the
    // recorded type.
    if (existing.defined() && isArrayNode(existing.get()) && registryName(existing.get()) == rec.type) {
      checkSize(0);
      // The two resizes drop the field's default contents before sizing the array to rec.size;
      // visiting the node then fills the elements.
      ObjectRef arr = existing.unique() ? existing : ObjectRef(existing->cloneNode(1));
      static_cast<ArrayNodeBase*>(arr.get())->resize(0);
      static_cast<ArrayNodeBase*>(arr.get())->resize(rec.size);
      return arr;
    }
    if (!ReflectionTable::Global().has(rec.type)) {
      throw Error(fmt::format("network file: unknown node type '{}' where {} is expected", shown(rec.type),
                              TypeRegistry::Name(info.node_type)));
    }
    ObjectRef node = ReflectionTable::Global().createInitObject(rec.type);
    // Rejects a creator that returns nothing, or returns a node of a class other than the one the
    // key names.
    if (!node.defined() || registryName(node.get()) != rec.type)
      throw Error("network file: cannot create a node of type " + shown(rec.type));
    return node;
  }

  class FieldReader : public AttrVisitor {
   public:
    FieldReader(Builder& b, const NodeRec& rec, int depth) : b_(b), rec_(rec), depth_(depth) {}

    void visit(const char* name, int64_t* v) override { *v = next(name, kInt).i; }
    // An integer stored where a double is expected is widened, so a field saved as 3 reads back as
    // 3.0.
    void visit(const char* name, double* v) override {
      const FieldRec& f = next(name, kDouble);
      *v = f.kind == kInt ? static_cast<double>(f.i) : f.d;
    }
    void visit(const char* name, bool* v) override { *v = next(name, kBool).b; }
    void visit(const char* name, std::string* v) override { *v = next(name, kString).s; }
    void visit(const char* name, ObjectRef* v, const HandleInfo& info) override {
      const FieldRec& f = next(name, kRef);
      // The target is built one level deeper, where kMaxDepth applies.
      b_.materialize(f.i, info, v, depth_);
    }
    void finish() {
      if (pos_ != rec_.fields.size())
        throw Error(fmt::format("network file: node of type {} has {} fields, {} expected", shown(rec_.type),
                                rec_.fields.size(), pos_));
    }

   private:
    // Fields are consumed strictly in order. A missing, renamed or reordered field throws, and the
    // only kind mismatch allowed is an integer read as a double.
    const FieldRec& next(const char* name, Kind kind) {
      std::string_view want = name ? name : "";
      if (pos_ >= rec_.fields.size())
        throw Error(fmt::format("network file: node of type {} lacks the field '{}'", shown(rec_.type), want));
      const FieldRec& f = rec_.fields[pos_++];
      bool kind_ok = f.kind == kind || (kind == kDouble && f.kind == kInt);
      if (f.name != want || !kind_ok)
        throw Error(fmt::format("network file: node of type {}: field '{}' found where '{}' is expected",
                                shown(rec_.type), shown(f.name), want));
      return f;
    }
    Builder& b_;
    const NodeRec& rec_;
    int depth_;
    size_t pos_ = 0;
  };

  const Graph& g_;
  std::vector<ObjectRef> made_;
  std::vector<uint8_t> state_;
};

// ---------------------------------------------------------------------------------------
// JSON form.
void writeJsonString(std::ostream& os, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  os << out;
}

void writeJsonDouble(std::ostream& os, double d) {
  // JSON has no literal for NaN or infinity, so these are written as a {"float": ...} object,
  // which parseValue maps back.
  if (std::isnan(d)) {
    os << "{\"float\": \"nan\"}";
  } else if (std::isinf(d)) {
    os << (d > 0 ? "{\"float\": \"inf\"}" : "{\"float\": \"-inf\"}");
  } else {
    std::string text = fmt::format("{}", d);  // shortest text that reads back exactly
    // A whole value such as 3 would print as "3" and load as an integer; appending ".0" keeps it a
    // double. Text that already holds a point or an exponent, such as 1e+20, is left as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    os << text;
  }
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : t_(text) {}

  // Top-level keys may appear in any order. format, version, root and nodes are all required, and
  // any other key, or any data after the closing brace other than whitespace, is an error.
  Graph parse() {
    Graph g;
    bool have_format = false, have_version = false, have_root = false, have_nodes = false;
    skipWs();
    expect('{');
    if (!tryConsume('}')) {
      do {
        std::string key = parseString();
        expect(':');
        if (key == "format") {
          if (parseString() != kJsonFormat) fail("not a network file of this format");
          have_format = true;
        } else if (key == "version") {
          if (parseInt() != kFormatVersion) fail("unsupported format version");
          have_version = true;
        } else if (key == "root") {
          g.root = parseInt();
          have_root = true;
        } else if (key == "nodes") {
          parseNodes(g);
          have_nodes = true;
        } else {
          fail("unexpected key '" + shown(key) + "'");
        }
      } while (tryConsume(','));
      expect('}');
    }
    skipWs();
    if (pos_ != t_.size()) fail("unexpected data after the end");
    if (!have_format) fail("not a network file of this format");
    if (!have_version || !have_root || !have_nodes) fail("incomplete");
    return g;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw Error(fmt::format("network JSON: {} (at byte {})", what, pos_));
  }

  void skipWs() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\n' || t_[pos_] == '\t' || t_[pos_] == '\r')) ++pos_;
  }
  // Skips whitespace first and throws at the end of the text, so expect and tryConsume fail
  // cleanly on truncated input.
  char peek() {
    skipWs();
    if (pos_ >= t_.size()) fail("unexpected end of data");
    return t_[pos_];
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }
  bool tryConsume(char c) {
    if (peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches w as a prefix only; whatever follows is left for the next expect to check.
  bool tryWord(std::string_view w) {
    skipWs();
    if (t_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  // Encodes cp in 1 to 4 bytes by range. For example, 0xE9 falls below 0x800 and becomes 0xC3 0xA9
  // (0xC0|3, then 0x80|0x29).
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  uint32_t parseHex4() {
    // Comparing with the remaining length avoids computing pos_ + 4.
    if (t_.size() - pos_ < 4) fail("unexpected end of data");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }

  std::string parseString() {
    expect('"');
    std::string out;
    while (true) {
      if (pos_ >= t_.size()) fail("unterminated string");
      char c = t_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= t_.size()) fail("unterminated string");
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = parseHex4();
          if (cp >= 0xd800 && cp < 0xdc00 && t_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = parseHex4();
            if (lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              // When the second escape is not a low surrogate, the position is restored so that
              // escape is read on its own on the next pass.
              pos_ = save;
            }
          }
          appendUtf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
    return out;
  }

  // A number: an integer (exact, 64-bit) or a float.
  FieldRec parseNumber() {
    skipWs();
    size_t start = pos_;
    if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
    bool is_float = false;
    // A '-' after the first character, as in 1e-5, marks a float, while a leading '-' keeps an
    // integer. Text such as 1-2 is gathered here and then rejected by the end check.
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && pos_ > start)) {
        is_float = true;
        ++pos_;
      } else {
        break;
      }
    }
    std::string text(t_.substr(start, pos_ - start));
    if (text.empty() || text == "-") fail("number expected");
    FieldRec f;
    errno = 0;
    char* end = nullptr;
    if (is_float) {
      f.kind = kDouble;
      f.d = std::strtod(text.c_str(), &end);
    } else {
      f.kind = kInt;
      long long v = std::strtoll(text.c_str(), &end, 10);
      // Integers beyond the 64-bit range fail instead of being clamped.
      if (errno == ERANGE) fail("integer out of range");
      f.i = v;
    }
    // The conversion must consume the whole gathered text.
    if (end != text.c_str() + text.size()) fail("bad number");
    return f;
  }

  int64_t parseInt() {
    FieldRec f = parseNumber();
    if (f.kind != kInt) fail("integer expected");
    return f.i;
  }

  // null stands for an undefined reference, {"ref": n} for the node at index n (n must be 0 or
  // more), and {"float": ...} for NaN or an infinity.
  FieldRec parseValue() {
    char c = peek();
    FieldRec f;
    if (c == '"') {
      f.kind = kString;
      f.s = parseString();
    } else if (tryWord("true")) {
      f.kind = kBool;
      f.b = true;
    } else if (tryWord("false")) {
      f.kind = kBool;
      f.b = false;
    } else if (tryWord("null")) {
      f.kind = kRef;
      f.i = -1;
    } else if (c == '{') {
      ++pos_;
      std::string key = parseString();
      expect(':');
      if (key == "ref") {
        f.kind = kRef;
        f.i = parseInt();
        if (f.i < 0) fail("bad reference");
      } else if (key == "float") {
        std::string v = parseString();
        f.kind = kDouble;
        if (v == "nan") f.d = std::numeric_limits<double>::quiet_NaN();
        else if (v == "inf") f.d = std::numeric_limits<double>::infinity();
        else if (v == "-inf") f.d = -std::numeric_limits<double>::infinity();
        else fail("bad float");
      } else {
        fail("unexpected key '" + shown(key) + "'");
      }
      expect('}');
    } else {
      f = parseNumber();
    }
    return f;
  }

  // Each node needs a type. size is optional and stays -1 when absent, and fields is an ordered
  // list of [name, value] pairs.
  void parseNodes(Graph& g) {
    expect('[');
    if (tryConsume(']')) return;
    do {
      NodeRec rec;
      expect('{');
      bool have_type = false;
      if (!tryConsume('}')) {
        do {
          std::string key = parseString();
          expect(':');
          if (key == "type") {
            rec.type = parseString();
            have_type = true;
          } else if (key == "size") {
            rec.size = parseInt();
          } else if (key == "fields") {
            expect('[');
            if (!tryConsume(']')) {
              do {
                expect('[');
                std::string name = parseString();
                expect(',');
                FieldRec f = parseValue();
                f.name = std::move(name);
                expect(']');
                rec.fields.push_back(std::move(f));
              } while (tryConsume(','));
              expect(']');
            }
          } else {
            fail("unexpected key '" + shown(key) + "'");
          }
        } while (tryConsume(','));
        expect('}');
      }
      if (!have_type) fail("node without type");
      g.nodes.push_back(std::move(rec));
    } while (tryConsume(','));
    expect(']');
  }

  std::string_view t_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Flat (binary, little-endian) form.
class FlatWriter {
 public:
  explicit FlatWriter(std::ostream& os) : os_(os) {}
  void u8(uint8_t v) { os_.put(static_cast<char>(v)); }
  void u64(uint64_t v) {
    char b[8];
    // Least significant byte first, so 0x0102 is written as 02 01 followed by six zero bytes.
    for (int k = 0; k < 8; ++k) b[k] = static_cast<char>(v >> (8 * k));
    os_.write(b, 8);
  }
  void str(std::string_view s) {
    // A string is its byte length as a u64 followed by the bytes, with no terminator.
    u64(s.size());
    os_.write(s.data(), static_cast<std::streamsize>(s.size()));
  }

 private:
  std::ostream& os_;
};

class FlatReader {
 public:
  explicit FlatReader(std::string_view d) : d_(d) {}
  // Comparing n with the remaining length, instead of pos_ + n with the size, keeps a huge length
  // read from the data from overflowing.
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

// ---------------------------------------------------------------------------------------
void SaveJson(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveJson");
  Graph g = Collector().run(root);
  // The header keys come first, and each node record is written on a line of its own.
  os << "{\"format\": \"" << kJsonFormat << "\", \"version\": " << kFormatVersion << ", \"root\": " << g.root
     << ",\n\"nodes\": [";
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    const NodeRec& rec = g.nodes[n];
    os << (n ? ",\n" : "\n") << "{\"type\": ";
    writeJsonString(os, rec.type);
    // A size of -1 is left out, and the parser's default of -1 restores it.
    if (rec.size >= 0) os << ", \"size\": " << rec.size;
    os << ", \"fields\": [";
    for (size_t k = 0; k < rec.fields.size(); ++k) {
      const FieldRec& f = rec.fields[k];
      if (k) os << ", ";
      os << '[';
      writeJsonString(os, f.name);
      os << ", ";
      switch (f.kind) {
        case kInt: os << f.i; break;
        case kDouble: writeJsonDouble(os, f.d); break;
        case kBool: os << (f.b ? "true" : "false"); break;
        case kString: writeJsonString(os, f.s); break;
        case kRef:
          // An undefined handle is written as null, which parseValue reads back as reference -1.
          if (f.i < 0) os << "null";
          else os << "{\"ref\": " << f.i << '}';
          break;
      }
      os << ']';
    }
    os << "]}";
  }
  os << "\n]}\n";
}

ObjectRef LoadJson(std::string_view text, uint32_t expected_type) {
  Graph g = JsonParser(text).parse();
  return Builder(g).run(expected_type);
}

void SaveFlat(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveFlat");
  Graph g = Collector().run(root);
  FlatWriter w(os);
  // Layout: 8 magic bytes, then version, root index and node count as u64 values, then each node
  // record.
  os.write(kFlatMagic, sizeof(kFlatMagic));
  w.u64(static_cast<uint64_t>(kFormatVersion));
  w.u64(static_cast<uint64_t>(g.root));
  w.u64(g.nodes.size());
  for (const NodeRec& rec : g.nodes) {
    w.str(rec.type);
    // A size of -1 is written as all one bits and turns back into -1 through the cast in LoadFlat.
    w.u64(static_cast<uint64_t>(rec.size));
    w.u64(rec.fields.size());
    for (const FieldRec& f : rec.fields) {
      w.str(f.name);
      w.u8(f.kind);
      switch (f.kind) {
        case kInt:
        // Integers and references share the same 8-byte two's complement form.
        case kRef: w.u64(static_cast<uint64_t>(f.i)); break;
        case kDouble: {
          uint64_t bits;
          // Doubles are stored by bit pattern, so NaN and the infinities need no special form
          // here.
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
  // The magic is checked before anything else is read, so an unrelated file fails with a format
  // message.
  if (data.size() < sizeof(kFlatMagic) || data.substr(0, sizeof(kFlatMagic)) != std::string_view(kFlatMagic, 8))
    throw Error("network flat file: not a network file of this format");
  r.bytes(sizeof(kFlatMagic));
  if (r.u64() != static_cast<uint64_t>(kFormatVersion)) throw Error("network flat file: unsupported format version");
  Graph g;
  g.root = static_cast<int64_t>(r.u64());
  // The 24 bytes below are the type length (8), the size (8) and the field count (8).
  uint64_t count = r.u64();
  // Every node takes at least 24 bytes: counts beyond what the data can hold are corrupt.
  if (count > r.remaining() / 24) throw Error("network flat file: bad node count");
  g.nodes.reserve(count);
  for (uint64_t n = 0; n < count; ++n) {
    NodeRec rec;
    rec.type = r.str();
    rec.size = static_cast<int64_t>(r.u64());
    uint64_t fields = r.u64();
    // Each field takes at least 10 bytes: name length 8, kind 1 and at least one value byte, the
    // size of a bool.
    if (fields > r.remaining() / 10) throw Error("network flat file: bad field count");
    rec.fields.resize(fields);
    for (FieldRec& f : rec.fields) {
      f.name = r.str();
      uint8_t kind = r.u8();
      // Kinds above kRef have no meaning in the Kind enum and are rejected.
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
          // Only 0 and 1 are accepted, so every stored bool has a single encoding.
          if (b > 1) throw Error("network flat file: bad bool");
          f.b = b != 0;
          break;
        }
        case kString: f.s = r.str(); break;
      }
    }
    g.nodes.push_back(std::move(rec));
  }
  // Bytes left over after the last node are rejected.
  if (r.remaining() != 0) throw Error("network flat file: unexpected data after the end");
  return Builder(g).run(expected_type);
}

// ---------------------------------------------------------------------------------------
void CheckPath(const std::filesystem::path& path, const char* where) {
  // Rejects an empty path and a path holding a NUL byte before any open is tried.
  const std::string& s = path.native();
  if (s.empty()) throw Error(std::string(where) + ": empty path");
  if (s.find('\0') != std::string::npos) throw Error(std::string(where) + ": path contains a NUL byte");
}

void OpenForWrite(std::ofstream& out, const std::filesystem::path& path, const char* where) {
  CheckPath(path, where);
  // Truncation replaces any earlier content of the file.
  out.open(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(fmt::format("{}: cannot open '{}' for writing: {}", where, path.string(), std::strerror(errno)));
}

void OpenForRead(std::ifstream& in, const std::filesystem::path& path, const char* where) {
  CheckPath(path, where);
  std::error_code ec;
  // With an error code this check does not throw; if it cannot tell, it returns false, and the
  // open below reports the failure.
  if (std::filesystem::is_directory(path, ec))
    throw Error(fmt::format("{}: '{}' is a directory", where, path.string()));
  in.open(path, std::ios::binary);
  if (!in) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), std::strerror(errno)));
}

std::string ReadFile(const std::filesystem::path& path, const char* where) {
  std::ifstream in;
  OpenForRead(in, path, where);
  std::string data;
  char buf[1 << 16];
  // Reads in 64 KiB chunks. gcount counts the short final chunk that stops the loop, so that chunk
  // is appended too.
  while (in) {
    in.read(buf, sizeof(buf));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  // bad() separates a read error from the normal end of file, which sets only eof and fail.
  if (in.bad()) throw Error(fmt::format("{}: cannot read '{}'", where, path.string()));
  return data;
}

}  // namespace norvik::gorn
