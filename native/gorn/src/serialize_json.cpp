// The JSON saved form.

#include <cmath>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "norvik/gorn/serialize.h"
#include "serialize_impl.h"

namespace norvik::gorn {

using namespace serialize_impl;

namespace {

constexpr const char* kJsonFormat = "norvik.gorn.graph";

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
  if (std::isnan(d)) {
    os << "{\"float\": \"nan\"}";
  } else if (std::isinf(d)) {
    os << (d > 0 ? "{\"float\": \"inf\"}" : "{\"float\": \"-inf\"}");
  } else {
    std::string text = fmt::format("{}", d);  // shortest text that reads back exactly
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    os << text;
  }
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : t_(text) {}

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
  bool tryWord(std::string_view w) {
    skipWs();
    if (t_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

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
      if (errno == ERANGE) fail("integer out of range");
      f.i = v;
    }
    if (end != text.c_str() + text.size()) fail("bad number");
    return f;
  }

  int64_t parseInt() {
    FieldRec f = parseNumber();
    if (f.kind != kInt) fail("integer expected");
    return f.i;
  }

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

}  // namespace

void SaveJson(const ObjectRef& root, std::ostream& os) {
  root.checkedNode<Object>("SaveJson");
  Graph g = CollectGraph(root);
  os << "{\"format\": \"" << kJsonFormat << "\", \"version\": " << kFormatVersion << ", \"root\": " << g.root
     << ",\n\"nodes\": [";
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    const NodeRec& rec = g.nodes[n];
    os << (n ? ",\n" : "\n") << "{\"type\": ";
    writeJsonString(os, rec.type);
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
  return BuildGraph(g, expected_type);
}

}  // namespace norvik::gorn
