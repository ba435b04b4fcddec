// The snapshot of a session: its network, the operations of its view and the backend of
// each. Layout (little-endian):
//   "NRVKSNAP"  u32 version (1)
//   u64 n + n bytes: the network as JSON        u64 n + n bytes: its parameter blob
//   u32 count, then per backend u32 n + n bytes: its type key
//   u64 count, then per operation of the view, in order: i64 op id, u32 backend index
//   u64 FNV-1a 64 of every byte before it
// Reading checks every length against the bytes left, the checksum, the version, the
// network and the operation ids before anything is used.

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "norvik/pask/session.h"
#include "session_internal.h"
#include "norvik/utils/check.h"
#include "norvik/utils/files.h"
#include "norvik/utils/hash.h"

namespace norvik::pask {

namespace {

// The eight bytes every snapshot starts with; CreateWithSnapshot refuses a file whose first eight
// bytes differ before it reads any other field.
constexpr char kMagic[8] = {'N', 'R', 'V', 'K', 'S', 'N', 'A', 'P'};
// Written right after the magic. A file with any other version is refused, but only after its
// checksum has matched.
constexpr uint32_t kVersion = 1;


// Appends the bytes of v exactly as they lie in memory, with no conversion.
template <typename T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// `wide` picks a u64 length, used for the network and its parameters, or a u32 length, used for
// backend type keys. The text's bytes follow the length.
void putText(std::string& out, const std::string& s, bool wide) {
  if (wide)
    put<uint64_t>(out, s.size());
  else
    put<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads fields off the snapshot's bytes; running past the end is refused.
class Reader {
 public:
  // Keeps a reference to `bytes`, so that string must outlive the reader. `end` stops before the
  // trailing checksum, so no field can be read out of it.
  Reader(const std::string& bytes, size_t end, std::string where) : bytes_(bytes), end_(end), where_(std::move(where)) {}
  template <typename T>
  T get(const char* what) {
    // The bounds check comes before the memcpy, so a short file throws instead of reading past the
    // end.
    need(sizeof(T), what);
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string text(uint64_t n, const char* what) {
    need(n, what);
    std::string s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // True only when every byte up to the checksum has been used. It is used to refuse bytes left
  // over after the operations.
  bool done() const { return pos_ == end_; }
  [[noreturn]] void fail(const std::string& why) const { throw Error(fmt::format("{}: {}", where_, why)); }

 private:
  void need(uint64_t n, const char* what) {
    // Compares n with the bytes left instead of adding n to pos_, so a huge length from a corrupt
    // file cannot wrap around. For example, with end_ 100, pos_ 90 and n 2^64-1, only 10 bytes are
    // left and the read is refused.
    if (n > end_ - pos_) fail(fmt::format("the file is truncated ({} needs {} bytes, {} left)", what, n, end_ - pos_));
  }
  const std::string& bytes_;
  size_t pos_ = 0;
  size_t end_;
  std::string where_;
};

}  // namespace

void Session::dumpSnapshot(const std::string& file_path) const {
  const char* where = "Session::dumpSnapshot";
  auto* n = node(where);
  n->network_view.node(where);
  // A network view that is not a NetworkView gives an undefined Network, which the next line turns
  // into an error.
  gorn::Network network = n->network_view.isInstance<gorn::NetworkView>()
                              ? gorn::downcastRef<gorn::NetworkView>(n->network_view).network()
                              : gorn::Network();
  if (!network.defined()) throw Error(fmt::format("{}: the network view belongs to no network", where));
  std::ostringstream json, params;
  network.dumpJson(json, true);
  network.dumpParams(params);

  // The whole snapshot is built in memory and written at once, so an error before the write leaves
  // the file untouched.
  std::string out(kMagic, sizeof(kMagic));
  put<uint32_t>(out, kVersion);
  putText(out, json.str(), true);
  putText(out, params.str(), true);
  // Backends go out in the session's order. The reader pairs them by position with the backends it
  // is given.
  put<uint32_t>(out, static_cast<uint32_t>(n->backends.size()));
  for (const auto& b : n->backends.vec()) putText(out, std::string(b.typeKey()), false);
  const auto& ops = n->network_view.get()->ops.vec();
  put<uint64_t>(out, ops.size());
  // One entry per operation of the view, in the view's order. bindings.at(k) is the index of the
  // backend that operation k is bound to.
  for (size_t k = 0; k < ops.size(); ++k) {
    put<int64_t>(out, ops[k].get()->op_id);
    put<uint32_t>(out, static_cast<uint32_t>(n->bindings.at(k)));
  }
  // The checksum covers every byte appended so far, magic included.
  put<uint64_t>(out, hash::Fnv1a64(out));

  files::WriteWholeFile(std::filesystem::path(file_path), where, out);
}

Session Session::CreateWithSnapshot(const std::string& file_path, std::vector<Backend> backends,
                                    const std::vector<Device>& devices) {
  const char* where = "Session::CreateWithSnapshot";
  // Backend i is bound with device i, so the two lists must have the same length.
  NORVIK_CHECK_CODE(11010, backends.size() == devices.size(), "{}: {} backend(s) but {} device(s); they pair one to one",
                    where, backends.size(), devices.size());
  for (size_t i = 0; i < backends.size(); ++i) {
    backends[i].node(where);
    devices[i].node(where);
  }
  std::string bytes = files::ReadWholeFile(std::filesystem::path(file_path), where);
  std::string context = fmt::format("{}: {}", where, file_path);
  // The smallest file accepted holds the magic and the checksum, 16 bytes. Anything shorter, or
  // with other leading bytes, is not a snapshot.
  if (bytes.size() < sizeof(kMagic) + sizeof(uint64_t) || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    throw Error(fmt::format("{}: not a session snapshot", context));
  size_t body = bytes.size() - sizeof(uint64_t);
  uint64_t sum;
  std::memcpy(&sum, bytes.data() + body, sizeof(sum));
  // The checksum is checked before any length field is parsed.
  if (sum != hash::Fnv1a64(std::string_view(bytes).substr(0, body)))
    throw Error(fmt::format("{}: the checksum does not match (corrupt file)", context));

  Reader r(bytes, body, context);
  // Steps past the magic, which has already been compared.
  r.text(sizeof(kMagic), "the magic");
  uint32_t version = r.get<uint32_t>("the version");
  if (version != kVersion) r.fail(fmt::format("version {} is not supported (this runtime reads {})", version, kVersion));
  std::string json = r.text(r.get<uint64_t>("the network's size"), "the network");
  std::string params = r.text(r.get<uint64_t>("the parameters' size"), "the parameters");
  uint32_t n_backends = r.get<uint32_t>("the backend count");
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < n_backends; ++i) keys.push_back(r.text(r.get<uint32_t>("a backend's size"), "a backend"));
  uint64_t n_ops = r.get<uint64_t>("the operation count");
  std::vector<int64_t> op_ids;
  std::vector<size_t> fixed;
  // Each backend index is checked against the backend count read just before.
  for (uint64_t i = 0; i < n_ops; ++i) {
    op_ids.push_back(r.get<int64_t>("an operation id"));
    uint32_t b = r.get<uint32_t>("a backend index");
    if (b >= n_backends) r.fail(fmt::format("operation {} names backend {} of {}", op_ids.back(), b, n_backends));
    fixed.push_back(b);
  }
  if (!r.done()) r.fail("unexpected bytes after the operations");

  // The given backends must match the recorded ones in count and type key, position by position.
  // Devices are not compared.
  if (keys.size() != backends.size())
    r.fail(fmt::format("the snapshot was taken with {} backend(s), {} given", keys.size(), backends.size()));
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != backends[i].typeKey())
      r.fail(fmt::format("backend {} of the snapshot is {}, {} given", i, keys[i], backends[i].typeKey()));

  gorn::Network network = gorn::Network::CreateFromJson(json);
  std::istringstream params_in(params);
  network.loadParams(params_in, true);
  for (int64_t id : op_ids)
    if (network.get()->findOp(id) == nullptr) r.fail(fmt::format("the network has no operation {}", id));
  gorn::NetworkView view = network.view(op_ids);
  const auto& ops = view.get()->ops.vec();
  // Compares the view's operations with the listed ids one by one. A list that is not in the
  // view's order fails here, and the k bound covers a view that is longer than the list.
  for (size_t k = 0; k < ops.size(); ++k)
    if (k >= op_ids.size() || ops[k].get()->op_id != op_ids[k]) r.fail("the operations are not in the network's order");
  // Reached only when the order matched. For example, ids 3,5,5 against a view of 3,5 pass the
  // loop, and the missing entry is refused here.
  if (ops.size() != op_ids.size()) r.fail("an operation is listed twice");

  // Every backend is bound to the view with its device, and flagged, before the session exists.
  for (size_t i = 0; i < backends.size(); ++i) {
    backends[i].get()->bind(view, devices[i]);
    backends[i].get()->snapshot = true;
  }
  Session s(new SessionNode());
  s.get()->backends = gorn::Array<Backend>(std::move(backends));
  s.get()->network_view = view;
  // `fixed` carries each operation's recorded backend index into the binding.
  detail::BindOperations(s.get(), &fixed, true, where);
  return s;
}

}  // namespace norvik::pask
