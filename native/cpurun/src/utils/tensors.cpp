#include "utils/tensors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "norvik/pask/device.h"
#include "norvik/utils/error.h"

namespace norvik::cpurun::utils {

pask::Tensor HostTensor(const gorn::TensorType& type) {
  pask::Tensor t(type, pask::CheckFunc());
  t.mallocOn(pask::HostDevice::MemRegion());
  return t;
}

TensorDesc ValueType(const gorn::Value& value, const char* where) {
  if (!value.defined()) throw Error(fmt::format("{}: the value is undefined", where));
  TensorDesc d = Describe(value.tensorType());
  if (d.elem == Elem::kOther)
    throw Error(fmt::format("{}: the value has no tensor type of known dimensions and element type", where));
  return d;
}

std::string ReadFile(const std::string& path, const char* where) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    throw Error(fmt::format("{}: cannot open '{}': {}", where, path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{}: '{}' is not a regular file", where, path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("{}: cannot open '{}'", where, path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error(fmt::format("{}: cannot read '{}'", where, path));
  return out.str();
}

}  // namespace norvik::cpurun::utils
