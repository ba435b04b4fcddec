// Feature-map files, casts and decoder libraries to tensors.

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "kernels/cast.h"
#include "norvik/cpurun/cpurun.h"
#include "norvik/cpurun/decoder.h"
#include "norvik/gorn/library.h"
#include "norvik/utils/error.h"
#include "norvik/utils/files.h"
#include "norvik/utils/stage_files.h"
#include "utils/tensors.h"

namespace norvik::cpurun::utils {

// Reads the file's raw bytes, unconverted, into a host tensor of the value's type. The file must
// hold exactly as many bytes as the type needs: a file of 100 bytes for a type of 96 is refused,
// not cut short.
pask::Tensor Ftmp2Tensor(const std::string& path, const gorn::Value& value) {
  constexpr const char* kWhere = "Ftmp2Tensor";
  TensorDesc d = ValueType(value, kWhere);
  files::InputFile in(path, kWhere);
  if (in.size() != d.bytes)
    throw Error(fmt::format("{}: '{}' holds {} bytes; the value's type needs {}", kWhere, path, in.size(), d.bytes));
  pask::Tensor t = HostTensor(d.type);
  // A type of zero bytes leaves the tensor without data, so neither hostData nor the read is
  // called.
  if (d.bytes) in.read(0, t.hostData(true, kWhere), d.bytes);
  return t;
}

// Converts a host tensor from input_type to output_type with a Converter. The backend's fake-QF
// setting is handed to the converter's init.
pask::Tensor Cast(const pask::Tensor& input, const gorn::TensorType& input_type, const gorn::TensorType& output_type,
                  pask::Cpurun& backend) {
  constexpr const char* kWhere = "Cast";
  const bool fake = backend.getFakeQf();
  if (!input.defined()) throw Error(fmt::format("{}: the input tensor is undefined", kWhere));
  TensorDesc from = Describe(input_type), to = Describe(output_type);
  // Both types are checked before the input's data, so a type with unknown dimensions or an
  // unsupported element fails first.
  if (from.elem == Elem::kOther || to.elem == Elem::kOther)
    throw Error(fmt::format("{}: input_type and output_type need known dimensions and a supported element type", kWhere));
  input.checkHasData();
  // The input must hold exactly input_type's bytes, because the converter reads that many from its
  // host data.
  if (input.byteSize(kWhere) != from.bytes)
    throw Error(fmt::format("{}: the input tensor holds {} bytes; input_type needs {}", kWhere, input.byteSize(kWhere),
                            from.bytes));
  Converter conv;
  std::string why;
  if (!conv.init(from, to, fake, &why)) throw Error(fmt::format("{}: {}", kWhere, why));
  // The result tensor takes the type the converter reports, which is then filled in a single run.
  pask::Tensor t = HostTensor(conv.resultType());
  conv.run(input.hostData(false, kWhere), t.hostData(true, kWhere));
  return t;
}

namespace {

// Maps each element kind to the decoder interface's code. Any kind not listed here becomes
// NORVIK_DECODE_OTHER.
int32_t DecodeKind(Elem e) {
  switch (e) {
    case Elem::kF32: return NORVIK_DECODE_F32;
    case Elem::kF64: return NORVIK_DECODE_F64;
    case Elem::kS8: return NORVIK_DECODE_S8;
    case Elem::kU8: return NORVIK_DECODE_U8;
    case Elem::kS16: return NORVIK_DECODE_S16;
    case Elem::kU16: return NORVIK_DECODE_U16;
    case Elem::kS32: return NORVIK_DECODE_S32;
    case Elem::kU32: return NORVIK_DECODE_U32;
    case Elem::kS64: return NORVIK_DECODE_S64;
    case Elem::kU64: return NORVIK_DECODE_U64;
    case Elem::kBool: return NORVIK_DECODE_BOOL;
    default: return NORVIK_DECODE_OTHER;
  }
}

}  // namespace

// Loads a decoder library, finds its entry and has it fill one new host tensor per requested type
// from file_path. A non-zero return code becomes an Error, and the tensors come back in the order
// of types.
std::vector<pask::Tensor> DecodeWithDecoder(const std::string& library_path, const std::string& file_path,
                                            const std::vector<gorn::TensorType>& types) {
  constexpr const char* kWhere = "DecodeWithDecoder";
  // Exactly the file named: an absolute path, so the loader never searches its paths.
  namespace fs = std::filesystem;
  std::error_code ec;
  if (library_path.empty()) throw Error(fmt::format("{}: the decoder library path is empty", kWhere));
  files::CheckPath(library_path, kWhere, "the decoder library path");
  stage::CheckPathOption(file_path, kWhere, "the file path");
  fs::path lib = fs::absolute(fs::path(library_path), ec);
  if (ec || !fs::is_regular_file(lib, ec))
    throw Error(fmt::format("{}: the decoder library '{}' is not a file", kWhere, library_path));
  // Every type is described before the library is loaded, so a bad type fails without running any
  // of the library's code.
  std::vector<TensorDesc> descs;
  for (size_t i = 0; i < types.size(); ++i) {
    TensorDesc d = Describe(types[i]);
    if (d.elem == Elem::kOther)
      throw Error(fmt::format("{}: data type {} needs known dimensions and a supported element type", kWhere, i));
    descs.push_back(std::move(d));
  }
  // The library stays mapped once loaded (RTLD_NODELETE): whatever it registered while
  // loading (static initialisers) must never point into unmapped code.
  std::unique_ptr<void, int (*)(void*)> handle(
      gorn::OpenLibraryFile(lib.string(), fmt::format("{}: cannot load the decoder library '{}'", kWhere, library_path),
                            RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE),
      dlclose);
  dlerror();
  auto entry = reinterpret_cast<norvik_decode_fn>(dlsym(handle.get(), NORVIK_DECODE_ENTRY));
  if (entry == nullptr)
    throw Error(fmt::format("{}: the decoder library '{}' has no entry {}", kWhere, library_path, NORVIK_DECODE_ENTRY));
  std::vector<pask::Tensor> tensors;
  std::vector<norvik_decode_tensor> slots;
  for (const auto& d : descs) {
    tensors.push_back(HostTensor(d.type));
    // Zero-byte tensors get a null data pointer. The dims pointer points into descs, which is not
    // changed again before the entry returns.
    char* data = d.bytes ? tensors.back().hostData(true, kWhere) : nullptr;
    slots.push_back({data, d.bytes, DecodeKind(d.elem), static_cast<uint32_t>(d.dims.size()), d.dims.data()});
  }
  // The error buffer starts zeroed, so a decoder that writes no message leaves it empty.
  char error[1024] = {0};
  const int rc = entry(file_path.c_str(), slots.size(), slots.data(), error, sizeof(error));
  // Terminates the message even if the decoder filled every byte of the buffer.
  error[sizeof(error) - 1] = 0;
  if (rc != 0)
    throw Error(fmt::format("{}: the decoder failed on '{}' (code {}){}{}", kWhere, file_path, rc, error[0] ? ": " : "",
                            error));
  // When handle goes out of scope it calls dlclose, but RTLD_NODELETE keeps the library mapped.
  return tensors;
}

}  // namespace norvik::cpurun::utils
