// Test-only helper: reads the native node counter and keeps native copies of handles.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <exception>
#include <thread>
#include <tuple>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/data.h"

#include "norvik/gorn/object.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/ops/conv.h"
#include "norvik/pask/kernel.h"
#include "norvik/pask/session.h"
#include "norvik/python/caster.h"
#include "norvik/utils/check.h"
#include "norvik/utils/files.h"
#include "session_plan.h"

namespace {

using norvik::gorn::ObjectRef;

// A native container of handle copies, standing for a library that keeps a node.
struct Holder {
  std::vector<ObjectRef> refs;
};

// An Any of the native type a Python value stands for: a bool as bool, a float as a 32-bit
// float, an int as int64, a Params, PaddingMode or QuantizedScaleArray as itself, a list of
// ints as Array<int64_t>, and a one-element tuple (a Params or None) as Optional<Params>.
norvik::gorn::Any typedAny(const pybind11::handle& v) {
  using namespace norvik::gorn;
  if (pybind11::isinstance<pybind11::tuple>(v)) {
    auto item = v.cast<pybind11::tuple>()[0];
    return Any::From(item.is_none() ? Optional<Params>() : Optional<Params>(item.cast<Params>()));
  }
  if (pybind11::isinstance<pybind11::bool_>(v)) return Any::From(v.cast<bool>());
  if (pybind11::isinstance<PaddingMode>(v)) return Any::From(v.cast<PaddingMode>());
  if (pybind11::isinstance<QuantizedScaleArray>(v)) return Any::From(v.cast<QuantizedScaleArray>());
  if (pybind11::isinstance<pybind11::float_>(v)) return Any::From(v.cast<float>());
  if (pybind11::isinstance<pybind11::list>(v)) return Any::From(v.cast<Array<int64_t>>());
  if (pybind11::isinstance<Params>(v)) return Any::From(v.cast<Params>());
  return Any::From(v.cast<int64_t>());
}

}  // namespace

namespace norvik_probe {

// An operator that no library has a kernel for: one input, one output of the input's type.
class UnknownOpNode : public norvik::gorn::NodeBase<UnknownOpNode, norvik::gorn::OperationNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

// An operator whose kernel (below) copies its FP32 input, and offers a layout of its own
// (the row-major bytes and 64 more) for its input and output, whose switch an operation
// named "refuses" refuses; one named "unsure" fails when asked for its layouts. A run also
// checks that each tensor is aligned for its elements. A run checks that each tensor holds the bytes of the layout its
// step is switched to.
class LayoutCopyNode : public norvik::gorn::NodeBase<LayoutCopyNode, norvik::gorn::OperationNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

const bool g_layout_copy_kernel = [] {
  norvik::pask::Kernel k;
  auto rowMajor = [](const norvik::gorn::Operation& op) { return op->inputs[0].tensorType().numElements() * 4; };
  // The cache holds which of the input and the output are in the kernel's layout.
  using Switched = std::pair<bool, bool>;
  k.run = [rowMajor](norvik::pask::KernelContext& c) {
    const Switched& own = c.cache.get<Switched>(false, false);
    const uint64_t bytes = rowMajor(c.op);
    for (const auto* t : {&c.inputs[0], &c.outputs[0]})
      if (reinterpret_cast<uintptr_t>(t->data) % alignof(float) != 0)
        throw norvik::Error("LayoutCopy: a tensor is not aligned for its elements");
    if (c.inputs[0].bytes != bytes + (own.first ? 64 : 0) || c.outputs[0].bytes != bytes + (own.second ? 64 : 0))
      throw norvik::Error("LayoutCopy: a tensor's bytes are not those of its layout");
    std::memcpy(c.outputs[0].data, c.inputs[0].data, bytes);
  };
  k.layouts = [rowMajor](norvik::pask::KernelContext& c, bool outputs) {
    if (c.op->name == "unsure") throw norvik::Error("LayoutCopy: no layouts to offer");
    return std::vector<norvik::pask::KernelLayout>{{"probe", rowMajor(c.op) + 64}};
  };
  k.use_layouts = [](norvik::pask::KernelContext& c, const std::vector<bool>& in, const std::vector<bool>& out) {
    bool any = std::find(in.begin(), in.end(), true) != in.end() || std::find(out.begin(), out.end(), true) != out.end();
    if (any && c.op->name == "refuses") throw norvik::Error("LayoutCopy: the switch is refused");
    c.cache.get<Switched>(false, false) = {!in.empty() && in[0], !out.empty() && out[0]};
  };
  norvik::pask::KernelTable::Global().add(LayoutCopyNode::TypeKeyStatic(), std::move(k));
  return true;
}();

}  // namespace norvik_probe

// Operator reflection helpers (ops_probe.cpp).
void defineOpsProbe(pybind11::module_& m);

// The host kernels' load watch deciding team sizes (native/cpurun/src/kernels/core.h).
namespace norvik::cpurun {
std::vector<int> TeamSizes(int configured, const std::vector<std::array<double, 3>>& windows);
}  // namespace norvik::cpurun

PYBIND11_MODULE(_norvik_probe, m) {
  pybind11::module_::import("norvik.gorn");
  m.def("live_objects", &norvik::gorn::LiveObjectCount, "Number of native nodes alive in the process.");
  m.def("team_sizes", &norvik::cpurun::TeamSizes);
  // The heap bytes in use that freeing `count` nodes made by the calling thread takes (the
  // main arena's, which serves the main thread).
  m.def("heap_taken_while_freeing", [](int64_t count) {
    std::vector<std::unique_ptr<norvik::gorn::Object>> nodes;
    for (int64_t k = 0; k < count; ++k) nodes.emplace_back(new norvik::gorn::Object());
    const struct mallinfo2 before = mallinfo2();
    for (auto& n : nodes) n.reset();
    const struct mallinfo2 after = mallinfo2();
    return static_cast<int64_t>(after.uordblks + after.hblkhd) - static_cast<int64_t>(before.uordblks + before.hblkhd);
  });
  pybind11::class_<Holder>(m, "Holder")
      .def(pybind11::init<>())
      .def("hold", [](Holder& h, const ObjectRef& ref) { h.refs.push_back(ref); })
      .def("get", [](const Holder& h, size_t i) { return h.refs.at(i); })
      .def("clear", [](Holder& h) { h.refs.clear(); });

  // Native failures raised from a module other than gorn, to check that gorn's
  // translators serve every module.
  m.def("throw_error", [](const std::string& msg) { throw norvik::Error(msg); });
  m.def("throw_error_bytes", [](const pybind11::bytes& msg) { throw norvik::Error(std::string(msg)); });
  m.def("throw_internal", [](const std::string& msg) { throw norvik::InternalError(msg); });
  m.def("throw_std", [](const std::string& msg) { throw std::runtime_error(msg); });
  m.def("check_positive", [](int64_t n) {
    NORVIK_CHECK(n > 0, "value {} is not positive", n);
    return n;
  });
  // The check code of the calling thread's last failed check.
  m.def("last_check_code", []() { return norvik::detail::LogExcept::logEntry().code; });
  // The source file and line of the calling thread's last failed check.
  m.def("last_check_site", []() {
    const auto& e = norvik::detail::LogExcept::logEntry();
    return pybind11::make_tuple(e.file, e.line);
  });
  m.def("negative_array", [](int64_t n) { return norvik::gorn::Array<int64_t>(n, 0).size(); });

  // Library containers through the shared casters.
  using norvik::gorn::Array;
  m.def("int_array", [](const Array<int64_t>& a) { return a; });
  m.def("float_array", [](const Array<float>& a) { return a; });
  m.def("bool_array", [](const Array<bool>& a) { return a; });
  m.def("handle_array", [](const Array<ObjectRef>& a) { return a; });
  m.def("array_capacity", [](const Array<int64_t>& a) { return a.capacity(); });
  m.def("array_item", [](const Array<int64_t>& a, int64_t index) { return a[index]; });
  // Applies edits through a second handle on the source array's node: ("push", v),
  // ("insert", i, v), ("erase", i), ("set", i, v), ("clear",). Returns the edited array,
  // the source (which copy-on-write leaves as it was) and the edited array's capacity.
  auto edits = [](auto source, const pybind11::list& steps) {
    using T = typename decltype(source)::value_type;
    auto edited = source;
    for (const auto& item : steps) {
      auto step = item.cast<pybind11::tuple>();
      auto what = step[0].cast<std::string>();
      if (what == "push") edited.push_back(step[1].cast<T>());
      else if (what == "insert") edited.insert(step[1].cast<int64_t>(), step[2].cast<T>());
      else if (what == "erase") edited.erase(step[1].cast<int64_t>());
      else if (what == "set") edited.set(step[1].cast<int64_t>(), step[2].cast<T>());
      else if (what == "clear") edited.clear();
      else throw pybind11::value_error("unknown edit " + what);
    }
    return pybind11::make_tuple(edited, source, edited.capacity());
  };
  m.def("int_array_edits", [edits](const Array<int64_t>& a, const pybind11::list& steps) { return edits(a, steps); });
  m.def("handle_array_edits",
        [edits](const Array<ObjectRef>& a, const pybind11::list& steps) { return edits(a, steps); });
  m.def("optional_handle", [](const norvik::gorn::Optional<ObjectRef>& o) { return o; });
  m.def("optional_value", [](const norvik::gorn::Optional<ObjectRef>& o) { return o.value(); });
  m.def("map_roundtrip", [](const norvik::gorn::Map& mp) { return mp; });
  m.def("map_with_handle_key", [](const ObjectRef& key, const ObjectRef& value) {
    norvik::gorn::Map mp;
    mp.set(key, value);
    return mp;
  });
  // Operator reflection that no binding reaches: field information, the node's bulk
  // setter (floats and ints) and structural comparison.
  m.def("attr_field_infos", [](const norvik::gorn::Operation& op) {
    pybind11::list out;
    for (const auto& f : op.node("probe")->attrFieldInfos())
      out.append(pybind11::make_tuple(f.get()->name, f.get()->type_info, f.get()->description));
    return out;
  });
  m.def("set_attrs_bulk", [](const norvik::gorn::Operation& op, const pybind11::dict& d) {
    norvik::gorn::AttrInputMap map;
    for (auto [k, v] : d) map[k.cast<std::string>()] = typedAny(v);
    op.node("probe")->setAttrs(map);
  });
  // Reflection by key with values of exactly the attribute types, which values from Python
  // never are (see typedAny).
  m.def("set_attr_typed", [](const norvik::gorn::Operation& op, const std::string& key, const pybind11::object& v) {
    op.node("probe")->setAttr(key, typedAny(v));
  });
  m.def("has_attr_typed", [](const norvik::gorn::Operation& op, const std::string& key, const pybind11::object& v) {
    return op.node("probe")->hasAttr(key, typedAny(v));
  });
  // The held type of getAttr(key) ("" for an empty Any) and, for an optional parameter
  // block, whether it is present.
  m.def("attr_held", [](const norvik::gorn::Operation& op, const std::string& key) {
    norvik::gorn::Any any = op.node("probe")->getAttr(key);
    const auto* opt = any.as<norvik::gorn::Optional<norvik::gorn::Params>>();
    return pybind11::make_tuple(std::string(any.type_name()), opt != nullptr && opt->has_value());
  });
  // Every attribute name of attrs(), in the map's order (Python's attrs() drops the
  // values it cannot represent).
  m.def("attr_names", [](const norvik::gorn::Operation& op) {
    pybind11::list names;
    for (const auto& [name, any] : op.node("probe")->attrs()) names.append(name);
    return names;
  });
  m.def("validate", [](const norvik::gorn::Operation& op) { op.node("probe")->validate(); });
  m.def("structural_equal", [](const ObjectRef& a, const ObjectRef& b) { return norvik::gorn::StructuralEqual(a, b); });
  // Reflection of operator attributes by visitor: a loading visitor that writes `text`
  // into the text field `name` (enumerations travel by member name) and leaves the rest.
  m.def("visit_set_text", [](const ObjectRef& node, const std::string& name, const std::string& text) {
    struct TextWriter : norvik::gorn::AttrVisitor {
      std::string name, text;
      void visit(const char*, int64_t*) override {}
      void visit(const char*, double*) override {}
      void visit(const char*, bool*) override {}
      void visit(const char* n, std::string* v) override {
        if (name == n) *v = text;
      }
      void visit(const char*, ObjectRef*, const norvik::gorn::HandleInfo&) override {}
    } writer;
    writer.name = name;
    writer.text = text;
    node.checkedNode<norvik::gorn::Object>("probe")->accept(writer);
  });
  // Leaves the handle field `name` of a node undefined (as a file that says null would).
  m.def("visit_clear_handle", [](const ObjectRef& node, const std::string& name) {
    struct HandleClearer : norvik::gorn::AttrVisitor {
      std::string name;
      void visit(const char*, int64_t*) override {}
      void visit(const char*, double*) override {}
      void visit(const char*, bool*) override {}
      void visit(const char*, std::string*) override {}
      void visit(const char* n, ObjectRef* v, const norvik::gorn::HandleInfo&) override {
        if (name == n) v->release();
      }
    } clearer;
    clearer.name = name;
    node.checkedNode<norvik::gorn::Object>("probe")->accept(clearer);
  });
  // The handle field `name` of a node, as a visitor reads it (typed handle attributes do
  // not reach Python by key).
  m.def("visit_get_handle", [](const ObjectRef& node, const std::string& name) {
    struct HandleReader : norvik::gorn::AttrVisitor {
      std::string name;
      ObjectRef found;
      void visit(const char*, int64_t*) override {}
      void visit(const char*, double*) override {}
      void visit(const char*, bool*) override {}
      void visit(const char*, std::string*) override {}
      void visit(const char* n, ObjectRef* v, const norvik::gorn::HandleInfo&) override {
        if (name == n) found = *v;
      }
    } reader;
    reader.name = name;
    node.checkedNode<norvik::gorn::Object>("probe")->accept(reader);
    return reader.found;
  });
  // The node's bulk setter with typed values: entries (key, operator, its attribute name)
  // put that operator's attribute value under the key.
  m.def("set_attrs_from", [](const norvik::gorn::Operation& op, const pybind11::list& entries) {
    norvik::gorn::AttrInputMap map;
    for (auto e : entries) {
      auto t = e.cast<pybind11::tuple>();
      auto src = t[1].cast<norvik::gorn::Operation>();
      map[t[0].cast<std::string>()] = src.node("probe")->attrs().at(t[2].cast<std::string>());
    }
    op.node("probe")->setAttrs(map);
  });

  // The runtime's kernel table.
  m.def("kernel_keys", []() { return norvik::pask::KernelTable::Global().typeKeys(); });
  m.def("kernel_refusal", [](const norvik::gorn::Operation& op) {
    return norvik::pask::KernelTable::Global().refusal(op);
  });
  m.def("layout_copy_op", [](const norvik::gorn::Value& input, const std::string& name) {
    norvik::gorn::Operation op(new norvik_probe::LayoutCopyNode());
    op.addInput(input);
    op.inferResults(Array<norvik::gorn::TensorType>(std::vector<norvik::gorn::TensorType>{input.tensorType()}));
    op.setName(name);
    return op;
  });
  // Whether the session's last forward was run by a plan (one that nothing observes).
  m.def("session_planned", [](const norvik::pask::Session& s) {
    const auto& plan = s.node("probe")->plan;
    return plan != nullptr && plan->usable();
  });
  // Forks `forks` times while another thread writes under root, round after round: a pair
  // over its earlier files in one of a few directory pairs; a pair that fails as it puts its
  // second file in place and is rolled back (where the fault library puts a full disk at
  // root/w/a/full); and a file beside the set a dead writer left (a process forked and killed
  // once its first file is in place, where the fault library is preloaded), which settles it.
  // So forks fall in every phase of a write: staging, waiting for turns, committing, rolling
  // back, settling. Each child looks for a descriptor leading under root (saying which on
  // stderr), then writes a pair of its own into the directories the thread writes in, and
  // exits. Returns how many children held such a descriptor, failed to write, and had not
  // ended after `seconds` (they are killed), and how many of the thread's pairs and
  // settling writes failed.
  m.def("forks_while_writing", [](const std::string& root, int forks, double seconds) {
    namespace files = norvik::files;
    auto pair = [&](const std::string& dir, const std::string& first, const std::string& second) {
      files::OutputFiles out("probe");
      out.add(dir + "/b/" + first, "first");
      out.add(dir + "/a/" + second, "second");
      out.commit();
    };
    auto holds = [&] {
      bool held = false;
      DIR* fds = ::opendir("/proc/self/fd");
      for (dirent* e = fds ? ::readdir(fds) : nullptr; e; e = ::readdir(fds)) {
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::strncmp(target, root.c_str(), root.size()) == 0 && (target[root.size()] == '/' || !target[root.size()])) {
          std::fprintf(stderr, "a child holds descriptor %s: %s\n", e->d_name, target);
          held = true;
        }
      }
      if (fds) ::closedir(fds);
      return held;
    };
    pybind11::gil_scoped_release released;
    std::atomic<bool> stop{false};
    int parent_failed = 0;
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        try {
          switch (i % 3) {
            case 0:
              pair(root + "/w" + std::to_string(i % 4), "p.raw", "p.json");
              break;
            case 1:
              try {
                pair(root + "/w", "full.raw", "full");
              } catch (...) {
              }
              break;
            default: {
              const std::string dead = root + "/x" + std::to_string(i);
              const pid_t pid = ::fork();
              if (pid == 0) {
                ::setenv("NORVIK_FAULT_KILL_AFTER_PUT", "1", 1);
                try {
                  pair(dead, "d.raw", "d.json");
                } catch (...) {
                }
                ::_exit(0);
              }
              int status = 0;
              if (pid > 0) ::waitpid(pid, &status, 0);
              files::WriteWholeFile(dead + "/a/o", "probe", "settles");
            }
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the thread's write failed: %s\n", e.what());
          ++parent_failed;
        }
      }
    });
    int holding = 0, failed = 0, stuck = 0;
    for (int k = 0; k < forks; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (holds()) ::_exit(2);
        try {
          pair(root + "/w" + std::to_string(k % 4), "c" + std::to_string(k) + ".raw", "c" + std::to_string(k) + ".json");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "a child's write failed: %s\n", e.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      if (pid < 0) continue;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          ++stuck;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 2) ++holding;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1) ++failed;
    }
    stop = true;
    writer.join();
    return std::make_tuple(holding, failed, stuck, parent_failed);
  });
  // Begins a set under root (a pair staged, or only the directory root/d made), forks, and
  // in the child `then` "commits" it, "adds" a file to it or "drops" it, and ends it; then the
  // parent commits it. Returns what the child said (its error, or "done") and whether the
  // parent's commit went through.
  m.def("forked_mid_set", [](const std::string& root, bool pair, const std::string& then) {
    namespace files = norvik::files;
    pybind11::gil_scoped_release released;
    auto out = std::make_unique<files::OutputFiles>("probe");
    if (pair) {
      out->add(root + "/a/p.json", "parent");
      out->add(root + "/b/p.raw", "parent");
    } else {
      out->makeDirectory(root + "/d");
    }
    int said[2];
    if (::pipe(said) != 0) throw std::runtime_error("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string result = "done";
      try {
        if (then == "commits") out->commit();
        if (then == "adds") out->add(root + "/a/q.json", "child");
      } catch (const std::exception& e) {
        result = e.what();
      }
      out.reset();
      if (::write(said[1], result.data(), result.size()) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(said[1]);
    std::string child;
    char buf[512];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<size_t>(n));
    ::close(said[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool committed = true;
    try {
      out->commit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the parent's commit failed: %s\n", e.what());
      committed = false;
    }
    return std::make_pair(child, committed);
  });
  // The length of the forward list each of `threads` threads gets, all asking at once.
  m.def("forwards_from_threads", [](const norvik::pask::Session& s, size_t threads) {
    std::vector<size_t> sizes(threads);
    std::vector<std::exception_ptr> errors(threads);
    std::atomic<size_t> waiting{threads};
    {
      pybind11::gil_scoped_release released;
      std::vector<std::thread> pool;
      for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          for (--waiting; waiting.load() > 0;) std::this_thread::yield();
          try {
            sizes[t] = s.getForwards().size();
          } catch (...) {
            errors[t] = std::current_exception();  // raised in the caller, not a termination here
          }
        });
      for (auto& t : pool) t.join();
    }
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
    return sizes;
  });
  m.def("unknown_op", [](const norvik::gorn::Value& input) {
    norvik::gorn::Operation op(new norvik_probe::UnknownOpNode());
    op.addInput(input);
    op.inferResults(Array<norvik::gorn::TensorType>(std::vector<norvik::gorn::TensorType>{input.tensorType()}));
    return op;
  });

  defineOpsProbe(m);

  // The members of a quantizer options node read at the byte offsets the quantize pass
  // relies on, without the quantizer's own headers: a check of the layout itself.
  m.def("quantizer_options_layout", [](const ObjectRef& ref) {
    if (!ref.defined() || ref.typeKey() != "norvik::qt::QuantizerOptionsNode")
      throw std::invalid_argument("not a QuantizerOptions node");
    const char* base = reinterpret_cast<const char*>(ref.get());
    auto at = [base](size_t offset) { return base + offset; };
    auto text = [&](size_t offset) { return *reinterpret_cast<const std::string*>(at(offset)); };
    auto ints = [&](size_t offset) { return *reinterpret_cast<const std::vector<int32_t>*>(at(offset)); };
    auto i32 = [&](size_t offset) { return *reinterpret_cast<const int32_t*>(at(offset)); };
    auto flag = [&](size_t offset) { return *reinterpret_cast<const bool*>(at(offset)); };
    pybind11::dict d;
    d["forward_mode"] = i32(16);
    d["forward_dir"] = text(24);
    d["input_norm"] = text(184);
    d["target"] = i32(216);
    d["jr_path"] = text(288);
    d["per"] = i32(324);
    d["qdtype"] = *reinterpret_cast<const ObjectRef*>(at(328));
    d["axis"] = i32(344);
    d["bin_num"] = i32(352);
    d["unnamed_int"] = i32(356);
    d["smooth_alpha"] = *reinterpret_cast<const float*>(at(360));
    d["lstm_strategy"] = flag(370);
    d["asymmetric"] = flag(408);
    d["n"] = i32(412);
    d["no_imgmake"] = text(448);
    d["no_imgmake_all"] = flag(480);
    d["no_transinput_all"] = flag(481);
    d["no_transinput_indexes"] = ints(488);
    d["no_imgmake_indexes"] = ints(512);
    d["unnamed_list"] = ints(536);
    return d;
  });
}
