// Parameter blobs: the data of a network's parameter blocks, fingerprinted with an MD5.
//
// Parameter blob layout (little-endian):
//   "NVKPARAM"  u64 version  u64 count  u64 payload bytes  32 bytes MD5 of the payload (hex)
//   count entries: i64 v_id  u64 size  u8 has_data
//   payload: the data of every block that has data, in entry order
// The blocks are those of Network::collectParams, matched by position and checked by id
// and size. A swap directory holds the header and entries as "params.index" and each
// block's data as "param_<position>.bin": file names never come from the network.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "norvik/gorn/md5.h"
#include "norvik/gorn/network.h"
#include "norvik/gorn/serialize.h"
#include "norvik/utils/files.h"
#include "serialize_impl.h"

namespace norvik::gorn {

namespace {

constexpr char kParamsMagic[8] = {'N', 'V', 'K', 'P', 'A', 'R', 'A', 'M'};
constexpr uint64_t kParamsVersion = 1;
constexpr const char* kSwapIndexName = "params.index";
// Bytes of the header before the entries, and of each entry.
constexpr uint64_t kHeadBytes = 8 + 3 * 8 + 32;
constexpr uint64_t kEntryBytes = 8 + 8 + 1;
// Data is read and fingerprinted in steps of this many bytes.
constexpr uint64_t kReadStep = uint64_t{4} << 20;
constexpr uint64_t kThreadedDigestStep = uint64_t{256} << 10;

struct ParamsEntry {
  int64_t v_id = -1;
  uint64_t size = 0;
  bool has_data = false;
};

struct ParamsHeader {
  uint64_t payload = 0;
  std::string md5;
  std::vector<ParamsEntry> entries;
};

void putU64(std::ostream& os, uint64_t v) {
  char b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<char>(v >> (8 * k));
  os.write(b, 8);
}

// Reads exactly n bytes or raises: a short read is a truncated blob.
void readExact(std::istream& is, char* out, std::streamsize n, const char* where) {
  is.read(out, n);
  if (is.gcount() != n) throw Error(fmt::format("{}: the parameter data is truncated", where));
}

uint64_t getU64(std::istream& is, const char* where) {
  char b[8];
  readExact(is, b, 8, where);
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[k])) << (8 * k);
  return v;
}

// The size a block of p must have, or -1 when its type does not say.
int64_t expectedSize(const Params& p) {
  TensorType t = p.tensorType();
  if (!t.defined()) return -1;
  return static_cast<int64_t>(t.bytes());
}

// The MD5 of the blocks' data, in order.
std::string digestOf(const std::vector<Params>& params) {
  MD5 md5;
  for (const auto& p : params) {
    DataBlock block = p.dataBlock();
    if (!block.empty() && block.size) md5.update(block.data(), block.size);
  }
  return md5.hexDigest();
}

ParamsHeader describe(const std::vector<Params>& params, bool with_md5) {
  ParamsHeader h;
  for (const auto& p : params) {
    ParamsEntry e;
    e.v_id = p->v_id;
    DataBlock block = p.dataBlock();
    e.has_data = !block.empty();
    e.size = e.has_data ? block.size : 0;
    h.payload += e.size;
    h.entries.push_back(e);
  }
  h.md5 = with_md5 ? digestOf(params) : std::string(32, '0');
  return h;
}

void writeHeader(std::ostream& os, const ParamsHeader& h) {
  os.write(kParamsMagic, sizeof(kParamsMagic));
  putU64(os, kParamsVersion);
  putU64(os, h.entries.size());
  putU64(os, h.payload);
  os.write(h.md5.data(), 32);
  for (const auto& e : h.entries) {
    putU64(os, static_cast<uint64_t>(e.v_id));
    putU64(os, e.size);
    os.put(e.has_data ? 1 : 0);
  }
}

// Reads and checks the header against the network's blocks.
ParamsHeader readHeader(std::istream& is, const std::vector<Params>& params, const char* where) {
  char magic[8];
  is.read(magic, 8);
  if (is.gcount() != 8 || std::memcmp(magic, kParamsMagic, 8) != 0)
    throw Error(fmt::format("{}: not a parameter file of this format", where));
  if (getU64(is, where) != kParamsVersion) throw Error(fmt::format("{}: unsupported parameter format version", where));
  uint64_t count = getU64(is, where);
  ParamsHeader h;
  h.payload = getU64(is, where);
  h.md5.resize(32);
  readExact(is, h.md5.data(), 32, where);
  for (char c : h.md5)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      throw Error(fmt::format("{}: the parameter data is corrupt", where));
  if (count != params.size())
    throw Error(fmt::format("{}: the parameter data holds {} blocks, the network has {}", where, count, params.size()));
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ParamsEntry e;
    e.v_id = static_cast<int64_t>(getU64(is, where));
    e.size = getU64(is, where);
    char flag;
    readExact(is, &flag, 1, where);
    if (flag != 0 && flag != 1) throw Error(fmt::format("{}: the parameter data is corrupt", where));
    e.has_data = flag == 1;
    const Params& p = params[i];
    if (e.v_id != p->v_id)
      throw Error(fmt::format("{}: block {} is for value {}, the network has value {} there", where, i, e.v_id, p->v_id));
    int64_t want = expectedSize(p);
    if (!e.has_data && e.size != 0) throw Error(fmt::format("{}: the parameter data is corrupt", where));
    if (e.has_data && want >= 0 && e.size != static_cast<uint64_t>(want))
      throw Error(fmt::format("{}: block {} (value {}) has {} bytes, its type needs {}", where, i, e.v_id, e.size, want));
    if (e.size > h.payload - total) throw Error(fmt::format("{}: the parameter data is corrupt", where));
    total += e.size;
    h.entries.push_back(e);
  }
  if (total != h.payload) throw Error(fmt::format("{}: the parameter data is corrupt", where));
  return h;
}

// Reads one block's data; memory grows with the data actually read, so a size that the
// blob cannot back ends as "truncated", not as a huge allocation.
DataBlock readBlock(std::istream& is, uint64_t size, BlockArena& arena, const char* where) {
  constexpr uint64_t kStep = 1 << 20;
  if (size <= kStep) {
    DataBlock block = arena.take(size);
    if (size) readExact(is, reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(size), where);
    return block;
  }
  std::string buf;
  while (buf.size() < size) {
    uint64_t step = std::min<uint64_t>(kStep, size - buf.size());
    size_t at = buf.size();
    buf.resize(at + step);
    readExact(is, buf.data() + at, static_cast<std::streamsize>(step), where);
  }
  DataBlock block = DataBlock::Allocate(size);
  std::memcpy(block.data(), buf.data(), size);
  return block;
}

// Puts the data into the blocks; a block of the swap storage is given back first.
void commit(std::vector<Params>& params, std::vector<DataBlock>& blocks, bool lazy) {
  for (size_t i = 0; i < params.size(); ++i) {
    auto* n = params[i].get();
    if (n->block_in_storage) ParamsBufferStorage::GetInstance()._releaseBuffer(n->storage_id, n->block.data());
    n->block_in_storage = false;
    n->block = std::move(blocks[i]);
    if (lazy) n->lazy = true;
  }
}

void checkDigest(const std::string& computed, const ParamsHeader& h, const std::string& network_md5,
                 bool compare_network, const char* where) {
  if (computed != h.md5) throw Error(fmt::format("{}: the parameter data is corrupt (MD5 {}, recorded {})", where, computed, h.md5));
  if (compare_network && computed != network_md5)
    throw Error(fmt::format("{}: the MD5 of the parameters ({}) does not match the network ({})", where, computed,
                            network_md5));
}

std::filesystem::path swapFile(const std::filesystem::path& dir, size_t i) {
  return dir / ("param_" + std::to_string(i) + ".bin");
}

}  // namespace

std::vector<Params> Network::collectParams() const {
  auto* self = node("Network::collectParams");
  // Every parameter met, in order; a parameter met again is dropped after a sort by node
  // (no allocation per parameter, as a set would make).
  std::vector<Object*> met;
  auto add = [&](const ObjectRef& ref) {
    if (ref.defined() && ref.isInstance<Params>()) met.push_back(ref.get());
  };
  for (const auto& op : self->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& v : op->inputs.vec()) add(v);
    // The blocks stay held by the operation's attributes, so their nodes outlive met.
    op->visitParamsAttrs(
        true, [](const Params& p, void* list) { static_cast<std::vector<Object*>*>(list)->push_back(p.get()); },
        &met);
  }
  std::vector<std::pair<Object*, size_t>> by_node(met.size());
  for (size_t i = 0; i < met.size(); ++i) by_node[i] = {met[i], i};
  std::sort(by_node.begin(), by_node.end());
  std::vector<bool> first(met.size());
  for (size_t i = 0; i < by_node.size(); ++i)
    if (i == 0 || by_node[i].first != by_node[i - 1].first) first[by_node[i].second] = true;
  std::vector<Params> out;
  for (size_t i = 0; i < met.size(); ++i)
    if (first[i]) out.emplace_back(met[i]);
  return out;
}

std::pair<std::string, uint64_t> Network::paramsDigest() const {
  ParamsHeader h = describe(collectParams(), true);
  return {h.md5, h.payload};
}

uint64_t Network::paramsBytes() const { return describe(collectParams(), false).payload; }

namespace {

// The blob: header and entries, then every block's data straight from its buffer.
void writeParams(std::ostream& os, const std::vector<Params>& params, const ParamsHeader& h) {
  writeHeader(os, h);
  for (const auto& p : params) {
    DataBlock block = p.dataBlock();
    if (!block.empty() && block.size) os.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size));
  }
}

}  // namespace

void Network::dumpParams(std::ostream& os) const {
  std::vector<Params> params = collectParams();
  writeParams(os, params, describe(params, true));
}

void Network::dumpParamsToFile(const std::filesystem::path& path) const {
  node("Network::dumpParamsToFile");
  files::WriteWholeFile(path, "Network::dumpParamsToFile", [&](std::ostream& os) { dumpParams(os); });
}

namespace {

// Checks the digest of what was read and gives the blocks to the parameters.
void finishLoad(Network& net, std::vector<Params>& params, std::vector<DataBlock>& blocks, const ParamsHeader& h,
                MD5* md5, bool lazy, const char* where) {
  std::string digest;
  if (md5) {
    digest = md5->hexDigest();
    // A network that was never fingerprinted (built in memory) has nothing to compare.
    bool recorded = net->params_bytes != 0 || net->params_md5 != MD5::Hex("", 0);
    checkDigest(digest, h, net->params_md5, recorded, where);
  }
  commit(params, blocks, lazy);
  if (md5) {
    net->params_md5 = digest;
    net->params_bytes = h.payload;
  }
}

void loadFrom(Network& net, std::istream& is, bool calc_md5, const char* where) {
  std::vector<Params> params = net.collectParams();
  ParamsHeader h = readHeader(is, params, where);
  std::vector<DataBlock> blocks(params.size());
  BlockArena arena;
  MD5 md5;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& e = h.entries[i];
    if (!e.has_data) continue;
    blocks[i] = readBlock(is, e.size, arena, where);
    if (calc_md5 && e.size) md5.update(blocks[i].data(), e.size);
  }
  finishLoad(net, params, blocks, h, calc_md5 ? &md5 : nullptr, false, where);
}

// A parameter file: the header through a stream, then each block read in one pass from
// the file straight into its buffer. The file's size is checked against the header before
// any block is allocated, so a header that claims more than the file holds allocates
// nothing.
void loadFromFile(Network& net, const std::filesystem::path& path, bool calc_md5, bool lazy, const char* where) {
  files::InputFile in(path, where);
  std::vector<Params> params = net.collectParams();
  ParamsHeader h = readHeader(in.stream(), params, where);
  uint64_t at = kHeadBytes + kEntryBytes * h.entries.size();
  if (in.size() - at < h.payload) throw Error(fmt::format("{}: the parameter data is truncated", where));
  if (in.size() - at > h.payload) throw Error(fmt::format("{}: unexpected data after the parameters", where));
  std::vector<DataBlock> blocks(params.size());
  BlockArena arena;
  MD5 md5;
  // Each step is fingerprinted on another thread while the next one is read.
  std::future<void> digesting;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& e = h.entries[i];
    if (!e.has_data) continue;
    blocks[i] = arena.take(e.size);
    for (uint64_t done = 0; done < e.size;) {
      uint64_t step = std::min(kReadStep, e.size - done);
      const uint8_t* data = blocks[i].data() + done;
      in.read(at, blocks[i].data() + done, step);
      if (calc_md5) {
        if (digesting.valid()) digesting.get();
        // A thread pays for itself on large steps only: small blocks are fingerprinted here.
        if (step >= kThreadedDigestStep)
          digesting = std::async(std::launch::async, [&md5, data, step] { md5.update(data, step); });
        else
          md5.update(data, step);
      }
      at += step;
      done += step;
    }
  }
  if (digesting.valid()) digesting.get();
  finishLoad(net, params, blocks, h, calc_md5 ? &md5 : nullptr, lazy, where);
}

}  // namespace

void Network::loadParams(std::istream& is, bool calc_md5) {
  node("Network::loadParams");
  loadFrom(*this, is, calc_md5, "Network::loadParams");
}

void Network::loadParamsFromFile(const std::filesystem::path& path, bool calc_md5) {
  node("Network::loadParamsFromFile");
  loadFromFile(*this, path, calc_md5, false, "Network::loadParamsFromFile");
}

void Network::lazyLoadParamsFromFile(const std::filesystem::path& path, bool calc_md5) {
  node("Network::lazyLoadParamsFromFile");
  loadFromFile(*this, path, calc_md5, true, "Network::lazyLoadParamsFromFile");
}

namespace {

// Stages the swap directory of a network's parameters: the index and one file per block.
void stageSwapDir(files::OutputFiles& out, const std::filesystem::path& dir, bool move, std::vector<Params>& params,
                  const ParamsHeader& h) {
  out.makeDirectory(dir);
  out.add(dir / kSwapIndexName, [&](std::ostream& os) { writeHeader(os, h); });
  for (size_t i = 0; i < params.size(); ++i) {
    DataBlock block = params[i].dataBlock();
    if (block.empty()) continue;
    out.add(swapFile(dir, i), [&](std::ostream& os) {
      if (block.size) os.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size));
    });
  }
  if (move) {
    // Once every file is in place the data lives in the directory only: the blocks are
    // given up then, and kept when the files cannot be put in place.
    out.onCommit([params]() mutable {
      std::vector<DataBlock> none(params.size());
      commit(params, none, false);
    });
  }
}

}  // namespace

void Network::dumpSwapParamsToDir(const std::filesystem::path& dir, bool move) const {
  const char* where = "Network::dumpSwapParamsToDir";
  node(where);
  files::OutputFiles out(where);
  std::vector<Params> params = collectParams();
  stageSwapDir(out, dir, move, params, describe(params, true));
  out.commit();
}

void Network::lazyLoadParamsFromDir(const std::filesystem::path& dir) {
  const char* where = "Network::lazyLoadParamsFromDir";
  node(where);
  files::CheckPath(dir.native(), where);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) throw Error(fmt::format("{}: '{}' is not a directory", where, dir.string()));
  std::vector<Params> params = collectParams();
  files::InputFile index(dir / kSwapIndexName, where);
  ParamsHeader h = readHeader(index.stream(), params, where);
  if (index.stream().peek() != std::char_traits<char>::eof())
    throw Error(fmt::format("{}: the parameter index is corrupt", where));
  std::vector<DataBlock> blocks(params.size());
  BlockArena arena;
  MD5 md5;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& e = h.entries[i];
    if (!e.has_data) continue;
    files::InputFile in(swapFile(dir, i), where);
    if (in.size() != e.size)
      throw Error(fmt::format("{}: '{}' {}: it holds {} bytes, its block has {}", where, in.path().string(),
                              in.size() < e.size ? "is truncated" : "is longer than its block", in.size(), e.size));
    blocks[i] = arena.take(e.size);
    in.read(0, blocks[i].data(), e.size);
    if (e.size) md5.update(blocks[i].data(), e.size);
  }
  // The index records the digest of what was written; the network's own may be older.
  checkDigest(md5.hexDigest(), h, get()->params_md5, false, where);
  commit(params, blocks, true);
}

void Network::dumpJsonAndParams(const std::filesystem::path& json_path, const std::filesystem::path& raw_path,
                                bool move, bool calc_md5, bool validate_) const {
  files::OutputFiles out("Network::dumpJsonAndParams");
  dumpJsonAndParams(out, json_path, raw_path, move, calc_md5, validate_);
  out.commit();
}

uint64_t Network::dumpJsonAndParams(files::OutputFiles& out, const std::filesystem::path& json_path,
                                    const std::filesystem::path& raw_path, bool move, bool calc_md5,
                                    bool validate_) const {
  auto* self = node("Network::dumpJsonAndParams");
  if (self->swap_mode) {
    if (validate_) validate();
    std::vector<Params> params = collectParams();
    // The JSON first: moving the parameters out would leave nothing to fingerprint.
    ParamsHeader h = describe(params, true);
    std::pair<std::string, uint64_t> digest{h.md5, h.payload};
    Network copy = copyWithDigest(calc_md5 ? &digest : nullptr);
    out.add(json_path, [&](std::ostream& os) { SaveJson(copy, os); });
    stageSwapDir(out, raw_path, move, params, h);
    return h.payload;
  }
  // The parameter file is written on another thread while this one writes the JSON: the
  // network validated first, then its parameters collected, written and fingerprinted, and
  // the digest patched into the header. The JSON is held in memory until the digest is known,
  // then its head (where the digest stands) is written from it. What the validation
  // raises comes first. Both threads read the operation list: its holes are closed before
  // (a read would close them).
  self->ops.compact();
  std::pair<std::string, uint64_t> digest{std::string(32, '0'), 0};
  Network copy = copyWithDigest(calc_md5 ? &digest : nullptr);
  out.add(raw_path, [&](std::ostream& raw) {
    std::promise<std::pair<std::string, uint64_t>> fingerprint;
    std::future<std::pair<std::string, uint64_t>> known = fingerprint.get_future();
    auto work = [&] {
      std::vector<Params> params;
      ParamsHeader h;
      std::future<std::string> md5;
      try {
        if (validate_) validate();
        params = collectParams();
        h = describe(params, false);
        // The data is written while a further thread fingerprints it; the digest then goes
        // into the header, in place.
        try {
          md5 = std::async(std::launch::async, [&params] { return digestOf(params); });
        } catch (const std::system_error&) {
          md5 = std::async(std::launch::deferred, [&params] { return digestOf(params); });
        }
        writeParams(raw, params, h);
        h.md5 = md5.get();
      } catch (...) {
        fingerprint.set_exception(std::current_exception());
        return;
      }
      fingerprint.set_value({h.md5, h.payload});
      if (!raw.seekp(kHeadBytes - 32)) throw Error(fmt::format("Network::dumpJsonAndParams: cannot write '{}'", raw_path.string()));
      raw.write(h.md5.data(), 32);
    };
    std::future<void> writing;
    try {
      writing = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      work();
    }
    auto final = [&](bool wait) {
      if (!wait && known.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      digest = known.get();
      copy->params_md5 = digest.first;
      copy->params_bytes = digest.second;
      return true;
    };
    try {
      out.add(json_path, [&](std::ostream& os) {
        if (calc_md5) serialize_impl::SaveJsonHeld(copy, os, final);
        else SaveJson(copy, os);
        if (known.valid()) digest = known.get();
      });
    } catch (...) {
      if (known.valid()) known.get();
      throw;
    }
    if (writing.valid()) writing.get();
  });
  return digest.second;
}

void Network::autoLoadParams(const std::filesystem::path& path, bool calc_md5) {
  auto* self = node("Network::autoLoadParams");
  files::CheckPath(path.native(), "Network::autoLoadParams");
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    lazyLoadParamsFromDir(path);
  } else if (self->swap_mode) {
    lazyLoadParamsFromFile(path, calc_md5);
  } else {
    loadParamsFromFile(path, calc_md5);
  }
}


}  // namespace norvik::gorn
