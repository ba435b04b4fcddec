// The JSON saved form, through RapidJSON: the walk's entries are written straight into
// the output stream as they come; reading parses the text, checks its shape and hands the
// entries to the flat builder, so both forms are held to the same checks.
//
//   {"format": "norvik.gorn.network", "version": 2,
//    "entries": [{"node": {...}}, {"value": {...}}, {"op": {...}}, ...],
//    "types": ["norvik::gorn::NetworkNode", ...], "root": 0}
//
// Entries carry the fields of the flat tables under the same names; a field left out has
// its default there.

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include "norvik/gorn/serialize.h"
#include "serialize_impl.h"

namespace norvik::gorn {

using namespace serialize_impl;

namespace {

constexpr const char* kJsonFormat = "norvik.gorn.network";
constexpr const char* kEarlierJsonFormat = "norvik.gorn.graph";  // the form of version 1
constexpr const char* kJsonWhat = "network JSON";

// A RapidJSON output stream that hands the bytes to a std::ostream in large pieces. The
// writer flushes it when the document is complete; the destructor writes nothing, so a
// stream that failed (and may throw from every call) is not called again while its
// exception unwinds, and an unfinished document is never completed.
//
// While held, the pieces stay in memory (on_held is called after each): release() hands
// them on, a head of its own in place of the first bytes.
class BufferedOut {
 public:
  using Ch = char;
  explicit BufferedOut(std::ostream& os) : os_(os) {}
  // The common step is kept inline; handing a full buffer on is not.
  [[gnu::always_inline]] void Put(char c) {
    if (n_ == sizeof(buf_)) Flush();
    buf_[n_++] = c;
  }
  void Write(std::string_view s) {
    if (s.size() > sizeof(buf_) - n_) {
      Flush();
      if (s.size() > sizeof(buf_)) {
        handOn(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  [[gnu::noinline]] void Flush() {
    const size_t n = n_;
    n_ = 0;
    if (n != 0) handOn(std::string_view(buf_, n));
  }
  // Bytes put so far, handed on, held or not.
  uint64_t count() const { return counted_ + n_; }

  void hold(std::function<void()> on_held) {
    held_ = true;
    on_held_ = std::move(on_held);
  }
  bool held() const { return held_; }
  void release(std::string_view head, size_t replaced) {
    held_ = false;
    std::string kept = std::move(kept_);
    os_.write(head.data(), static_cast<std::streamsize>(head.size()));
    os_.write(kept.data() + replaced, static_cast<std::streamsize>(kept.size() - replaced));
  }

 private:
  void handOn(std::string_view s) {
    counted_ += s.size();
    if (!held_) {
      os_.write(s.data(), static_cast<std::streamsize>(s.size()));
      return;
    }
    kept_.append(s);
    on_held_();
  }

  std::ostream& os_;
  char buf_[1 << 16];
  size_t n_ = 0;
  uint64_t counted_ = 0;
  bool held_ = false;
  std::string kept_;
  std::function<void()> on_held_;
};

using BaseWriter = rapidjson::Writer<BufferedOut, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                                     rapidjson::kWriteNanAndInfFlag>;

// The writer, with keys that are constants of this file (plain ASCII, nothing to escape)
// copied out whole instead of escaped a byte at a time.
class JsonWriter : public BaseWriter {
 public:
  using BaseWriter::BaseWriter;
  void ConstKey(std::string_view key) {
    Prefix(rapidjson::kStringType);
    os_->Put('"');
    os_->Write(key);
    os_->Put('"');
  }
};

std::string JsonHead(const ObjectRef& root);

class JsonSink : public Sink {
 public:
  // With `final`, the text is held until the root's own fields are final (see SaveJsonHeld).
  explicit JsonSink(std::ostream& os, const ObjectRef* root = nullptr,
                    const std::function<bool(bool wait)>* final = nullptr)
      : out_(os), w_(out_), root_(root), final_(final) {
    if (final_) out_.hold([this] { settle(false); });
    w_.StartObject();
    w_.ConstKey("format");
    w_.String(kJsonFormat);
    w_.ConstKey("version");
    w_.Uint(kFormatVersion);
    w_.ConstKey("entries");
    w_.StartArray();
  }

  void node(const NodeEntry& e) override {
    if (e.clone_of >= 0) {
      w_.StartObject();
      w_.ConstKey("node");
      w_.StartObject();
      w_.ConstKey("clone_of");
      w_.Int(e.clone_of);
      end();
      return;
    }
    begin("node", e.type);
    if (e.size >= 0) {
      w_.ConstKey("size");
      w_.Int64(e.size);
    }
    if (!e.fields.empty()) fields("fields", &e.fields);
    end();
  }

  void value(const ValueEntry& e) override {
    begin("value", e.type);
    if (e.v_id != -1) {
      w_.ConstKey("v_id");
      w_.Int64(e.v_id);
    }
    name(e.name);
    ref("dtype", e.dtype, kNoRef);
    ref("mtype", e.mtype, kFreshRef);
    fields("attrs", e.attrs);
    end();
  }

  void op(const OpEntry& e) override {
    begin("op", e.type);
    if (e.op_id != -1) {
      w_.ConstKey("op_id");
      w_.Int64(e.op_id);
    }
    name(e.name);
    list("inputs", e.inputs);
    list("outputs", e.outputs);
    ref("compile_target", e.compile_target, kFreshRef);
    ref("tags", e.tags, kFreshRef);
    fields("attrs", e.attrs);
    end();
  }

  void finish(const std::vector<std::string_view>& types, int32_t root) override {
    w_.EndArray();
    w_.ConstKey("types");
    w_.StartArray();
    for (auto t : types) w_.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w_.EndArray();
    w_.ConstKey("root");
    w_.Int(root);
    w_.EndObject();
    out_.Put('\n');
    out_.Flush();
    if (out_.held()) settle(true);
  }

  void flush() { out_.Flush(); }

 private:
  void begin(const char* kind, uint32_t type) {
    w_.StartObject();
    w_.ConstKey(kind);
    w_.StartObject();
    w_.ConstKey("type");
    w_.Uint(type);
  }
  void end() {
    w_.EndObject();
    w_.EndObject();
    if (head_ == 0) head_ = out_.count();
  }
  void name(const std::string& n) {
    if (n.empty()) return;
    w_.ConstKey("name");
    w_.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
  }
  void ref(const char* key, int32_t r, int32_t dflt) {
    if (r == dflt) return;
    w_.ConstKey(key);
    w_.Int(r);
  }
  template <typename T>
  void list(const char* key, const std::vector<T>& v) {
    if (v.empty()) return;
    w_.ConstKey(key);
    w_.StartArray();
    for (const T& x : v) {
      if constexpr (std::is_same_v<T, int64_t>) w_.Int64(x);
      else if constexpr (std::is_same_v<T, double>) w_.Double(x);
      else if constexpr (std::is_same_v<T, uint8_t>) w_.Bool(x != 0);
      else if constexpr (std::is_same_v<T, std::string>) w_.String(x.data(), static_cast<rapidjson::SizeType>(x.size()));
      else w_.Int(x);
    }
    w_.EndArray();
  }
  void fields(const char* key, const FieldLists* f) {
    if (f == nullptr) return;
    w_.ConstKey(key);
    w_.StartObject();
    list("ints", f->ints);
    list("doubles", f->doubles);
    list("bools", f->bools);
    list("strings", f->strings);
    list("refs", f->refs);
    w_.EndObject();
  }

  // Hands the held text on once the root's fields are final, the head written again.
  void settle(bool wait) {
    if (head_ == 0 || !(*final_)(wait)) return;
    out_.release(JsonHead(*root_), head_);
  }

  BufferedOut out_;
  JsonWriter w_;
  const ObjectRef* root_;
  const std::function<bool(bool wait)>* final_;
  uint64_t head_ = 0;  // bytes up to the end of the first entry, the root's, once written
};

// The head alone of root's JSON: the text up to the end of the root's own entry.
std::string JsonHead(const ObjectRef& root) {
  std::ostringstream os;
  JsonSink sink(os);
  WalkGraph(root, sink, 1);
  sink.flush();
  return os.str();
}

// ---------------------------------------------------------------------------------------
// Reading: the parsed document is checked member by member and handed to the flat sink.
class JsonReader {
 public:
  ObjectRef run(std::string_view text, uint32_t expected_type) {
    rapidjson::Document doc;
    // Iterative: nesting depth costs no native stack.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(
        text.data(), text.size());
    if (doc.HasParseError())
      fail(fmt::format("{} (at byte {})", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
    if (!doc.IsObject()) fail("not a network file of this format");
    const auto* format = doc.FindMember("format") != doc.MemberEnd() ? &doc["format"] : nullptr;
    if (format == nullptr || !format->IsString()) fail("not a network file of this format");
    std::string_view fmt_name(format->GetString(), format->GetStringLength());
    if (fmt_name == kEarlierJsonFormat)
      fail(fmt::format("format version 1 is an earlier one, no longer read (this library reads version {})",
                       kFormatVersion));
    if (fmt_name != kJsonFormat) fail("not a network file of this format");
    uint32_t version = static_cast<uint32_t>(uintOf(member(doc, "version"), "version"));
    if (version != kFormatVersion) {
      if (version < kFormatVersion)
        fail(fmt::format("format version {} is an earlier one, no longer read (this library reads version {})",
                         version, kFormatVersion));
      fail(fmt::format("unknown format version {} (this library reads version {})", version, kFormatVersion));
    }
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
      std::string_view k(it->name.GetString(), it->name.GetStringLength());
      if (k != "format" && k != "version" && k != "entries" && k != "types" && k != "root")
        fail(fmt::format("unexpected key '{}'", shown(k)));
    }
    const auto& types = member(doc, "types");
    if (!types.IsArray()) fail("'types' is not a list");
    std::vector<std::string_view> keys;
    for (const auto& t : types.GetArray()) {
      if (!t.IsString()) fail("a type key is not a string");
      keys.emplace_back(t.GetString(), t.GetStringLength());
    }
    int32_t root = intOf(member(doc, "root"), "root");
    const auto& entries = member(doc, "entries");
    if (!entries.IsArray()) fail("'entries' is not a list");
    for (const auto& e : entries.GetArray()) entry(e);
    sink_.finish(keys, root);
    return BuildFromFlat(sink_.data(), expected_type, kJsonWhat);
  }

 private:
  using JValue = rapidjson::Value;

  [[noreturn]] static void fail(const std::string& what) { throw Error(fmt::format("{}: {}", kJsonWhat, what)); }

  static const JValue& member(const JValue& obj, const char* key) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd()) fail(fmt::format("'{}' is missing", key));
    return it->value;
  }
  static int64_t int64Of(const JValue& v, std::string_view what) {
    if (!v.IsInt64()) fail(fmt::format("'{}' is not an integer", what));
    return v.GetInt64();
  }
  static int32_t intOf(const JValue& v, std::string_view what) {
    if (!v.IsInt()) fail(fmt::format("'{}' is not a 32-bit integer", what));
    return v.GetInt();
  }
  static uint32_t uintOf(const JValue& v, std::string_view what) {
    if (!v.IsUint()) fail(fmt::format("'{}' is not an unsigned 32-bit integer", what));
    return v.GetUint();
  }

  // The members of one entry; each known key once, no other key.
  struct Members {
    const JValue* found[8] = {};
  };
  static Members members(const JValue& obj, std::initializer_list<const char*> keys, const char* kind) {
    if (!obj.IsObject()) fail(fmt::format("a {} entry is not an object", kind));
    Members m;
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
      std::string_view k(it->name.GetString(), it->name.GetStringLength());
      size_t i = 0;
      for (const char* key : keys) {
        if (k == key) break;
        ++i;
      }
      if (i == keys.size()) fail(fmt::format("unexpected key '{}' in a {} entry", shown(k), kind));
      if (m.found[i] != nullptr) fail(fmt::format("key '{}' twice in a {} entry", shown(k), kind));
      m.found[i] = &it->value;
    }
    return m;
  }

  template <typename T, typename F>
  static void listOf(const JValue* v, std::vector<T>& out, const char* what, F convert) {
    out.clear();
    if (v == nullptr) return;
    if (!v->IsArray()) fail(fmt::format("'{}' is not a list", what));
    out.reserve(v->Size());
    for (const auto& x : v->GetArray()) out.push_back(convert(x));
  }

  const FieldLists* fieldsOf(const JValue* v, FieldLists& f) {
    if (v == nullptr) return nullptr;
    Members m = members(*v, {"ints", "doubles", "bools", "strings", "refs"}, "fields");
    listOf(m.found[0], f.ints, "ints", [](const JValue& x) { return int64Of(x, "ints"); });
    listOf(m.found[1], f.doubles, "doubles", [](const JValue& x) {
      if (!x.IsNumber()) fail("'doubles' holds a non-number");
      return x.GetDouble();
    });
    listOf(m.found[2], f.bools, "bools", [](const JValue& x) -> uint8_t {
      if (!x.IsBool()) fail("'bools' holds a non-boolean");
      return x.GetBool() ? 1 : 0;
    });
    listOf(m.found[3], f.strings, "strings", [](const JValue& x) {
      if (!x.IsString()) fail("'strings' holds a non-string");
      return std::string(x.GetString(), x.GetStringLength());
    });
    listOf(m.found[4], f.refs, "refs", [](const JValue& x) { return intOf(x, "refs"); });
    return &f;
  }

  static std::string nameOf(const JValue* v) {
    if (v == nullptr) return std::string();
    if (!v->IsString()) fail("'name' is not a string");
    return std::string(v->GetString(), v->GetStringLength());
  }

  void entry(const JValue& e) {
    if (!e.IsObject() || e.MemberCount() != 1) fail("an entry is not an object with one key");
    std::string_view kind(e.MemberBegin()->name.GetString(), e.MemberBegin()->name.GetStringLength());
    const JValue& body = e.MemberBegin()->value;
    if (kind == "node") {
      Members m = members(body, {"type", "size", "fields", "clone_of"}, "node");
      FieldLists& f = fields_;
      f.clear();
      if (m.found[3] != nullptr) {
        if (m.found[0] || m.found[1] || m.found[2]) fail("a clone entry with fields of its own");
        sink_.node(NodeEntry{0, -1, f, intOf(*m.found[3], "clone_of")});
        return;
      }
      if (m.found[0] == nullptr) fail("a node entry without type");
      if (m.found[2] != nullptr) fieldsOf(m.found[2], f);
      sink_.node(NodeEntry{uintOf(*m.found[0], "type"), m.found[1] ? int64Of(*m.found[1], "size") : -1, f});
    } else if (kind == "value") {
      Members m = members(body, {"type", "v_id", "name", "dtype", "mtype", "attrs"}, "value");
      if (m.found[0] == nullptr) fail("a value entry without type");
      std::string name = nameOf(m.found[2]);
      sink_.value(ValueEntry{uintOf(*m.found[0], "type"), m.found[1] ? int64Of(*m.found[1], "v_id") : -1, name,
                             m.found[3] ? intOf(*m.found[3], "dtype") : kNoRef,
                             m.found[4] ? intOf(*m.found[4], "mtype") : kFreshRef, fieldsOf(m.found[5], fields_)});
    } else if (kind == "op") {
      Members m = members(body, {"type", "op_id", "name", "inputs", "outputs", "compile_target", "tags", "attrs"}, "op");
      if (m.found[0] == nullptr) fail("an op entry without type");
      std::string name = nameOf(m.found[2]);
      listOf(m.found[3], inputs_, "inputs", [](const JValue& x) { return intOf(x, "inputs"); });
      listOf(m.found[4], outputs_, "outputs", [](const JValue& x) { return intOf(x, "outputs"); });
      sink_.op(OpEntry{uintOf(*m.found[0], "type"), m.found[1] ? int64Of(*m.found[1], "op_id") : -1, name, inputs_,
                       outputs_, m.found[5] ? intOf(*m.found[5], "compile_target") : kFreshRef,
                       m.found[6] ? intOf(*m.found[6], "tags") : kFreshRef, fieldsOf(m.found[7], fields_)});
    } else {
      fail(fmt::format("unknown entry kind '{}'", shown(kind)));
    }
  }

  FlatSink sink_;
  FieldLists fields_;
  std::vector<int32_t> inputs_, outputs_;
};

}  // namespace

void SaveJson(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveJson");
  JsonSink sink(os);
  WalkGraph(root, sink);
}

namespace serialize_impl {

void SaveJsonHeld(const ObjectRef& root, std::ostream& os, const std::function<bool(bool wait)>& final) {
  root.checkedNode<Object>("SaveJson");
  JsonSink sink(os, &root, &final);
  WalkGraph(root, sink);
}

}  // namespace serialize_impl

ObjectRef LoadJson(std::string_view text, uint32_t expected_type) { return JsonReader().run(text, expected_type); }

}  // namespace norvik::gorn
