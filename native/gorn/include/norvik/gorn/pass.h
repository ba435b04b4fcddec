#pragma once

// Graph passes: the context a pass runs in (levels, required and disabled passes,
// configuration, entered scopes), the description of a pass, passes made from a function
// or from a list of passes, and the process-wide registry that makes passes by name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/network.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
class NORVIK_API PassInfoNode : public NodeBase<PassInfoNode, Node> {
 public:
  String name;
  uint64_t opt_level = 0;
  Array<String> required_passes;

  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
    f("opt_level", opt_level);
    f("required_passes", required_passes);
  }
};

class NORVIK_API PassInfo : public ObjectRef {
  NORVIK_OBJECT_REF(PassInfo, ObjectRef, PassInfoNode)
  PassInfo(String name, uint64_t opt_level, Array<String> required_passes);
};

// ---------------------------------------------------------------------------------------
class NORVIK_API PassContextNode : public NodeBase<PassContextNode, Node> {
 public:
  // The level a new context (Init) lets passes have.
  static constexpr uint64_t kDefaultTopLevel = 2;

  uint64_t top_level = kDefaultTopLevel;
  Array<String> required_passes;
  Array<String> disabled_passes;
  Map config;

  template <typename F>
  void visitFields(F&& f) {
    f("top_level", top_level);
    f("required_passes", required_passes);
    f("disabled_passes", disabled_passes);
    f("config", config);
  }
};

class NORVIK_API PassContext : public ObjectRef {
  NORVIK_OBJECT_REF(PassContext, ObjectRef, PassContextNode)
  // Of two configuration keys with the same text the first one is kept.
  PassContext(uint64_t top_level, Array<String> required_passes, Array<String> disabled_passes, Map config);
  static PassContext Init();

  // The innermost context entered on the calling thread, or the process's default one.
  static PassContext& Current();
  // Makes this context the calling thread's current one until the matching exit.
  void _enterWithScope() const;
  // Leaves the innermost scope, which must be this context's.
  void _exitWithScope() const;
  // Forgets the calling thread's entered scopes and gives the process a new default
  // context, so that nothing the old ones held outlives the caller.
  static void ResetScopes();

  // Each name is kept once; removing a name that is absent changes nothing.
  PassContext& requirePass(const std::string& pass_name);
  PassContext& removeRequiredPass(const std::string& pass_name);
  PassContext& disablePass(const std::string& pass_name);
  PassContext& removeDisabledPass(const std::string& pass_name);
  PassContext& setConfig(const std::string& key, ObjectRef value);

  // True when the pass is not disabled here and its level is at most the top level.
  bool isPassEnabled(const PassInfo& info) const;
};

// ---------------------------------------------------------------------------------------
// Base of every pass node. A pass is called through Pass::operator(), which checks the
// context and runs the required passes before the pass's own run().
class NORVIK_API PassNode : public NodeBase<PassNode, Node> {
 public:
  PassInfo pass_info;

  template <typename F>
  void visitFields(F&& f) {
    f("pass_info", pass_info);
  }

  virtual Network run(Network network, const PassContext& ctx) const;
};

class NORVIK_API Pass : public ObjectRef {
  NORVIK_OBJECT_REF(Pass, ObjectRef, PassNode)

  // Runs the pass on the network in the context. A pass the context does not enable gives
  // the network back unchanged; otherwise the passes it requires run first, each made
  // anew from the registry, and each result feeds the next.
  Network operator()(Network network, const PassContext& ctx) const;

  // The setters give the pass a new PassInfo with the one field changed, so that passes
  // sharing an info never change each other.
  Pass& setName(String name);
  Pass& setOptLevel(uint64_t opt_level);
  Pass& setRequiredPasses(Array<String> required_passes);
  Pass& setPassInfo(PassInfo pass_info);

  // A new pass of the registered name. With a library path, exactly that file is loaded
  // first (a bare file name is taken in the working directory); the passes it registers
  // when it loads can then be made. The third argument is reserved.
  static Pass Create(const std::string& name, const std::filesystem::path& library, const std::string& reserved);
};

// ---------------------------------------------------------------------------------------
using PassFunc = std::function<Network(Network, const PassContext&)>;

class NORVIK_API NetworkPassNode : public NodeBase<NetworkPassNode, PassNode> {
 public:
  PassFunc pass_func;

  template <typename F>
  void visitFields(F&&) {}

  Network run(Network network, const PassContext& ctx) const override;
};

class NORVIK_API NetworkPass : public Pass {
  NORVIK_OBJECT_REF(NetworkPass, Pass, NetworkPassNode)
  NetworkPass(PassFunc pass_func, PassInfo pass_info);
};

class NORVIK_API SequentialPassNode : public NodeBase<SequentialPassNode, PassNode> {
 public:
  Array<Pass> passes;

  template <typename F>
  void visitFields(F&& f) {
    f("passes", passes);
  }

  Network run(Network network, const PassContext& ctx) const override;
};

class NORVIK_API SequentialPass : public Pass {
  NORVIK_OBJECT_REF(SequentialPass, Pass, SequentialPassNode)
  SequentialPass(Array<Pass> passes, PassInfo pass_info);
};

// ---------------------------------------------------------------------------------------
// Makes a new pass each time it is called.
using PassFactory = std::function<Pass()>;

class NORVIK_API PassRegistry {
 public:
  static PassRegistry& Global();

  // Calls the factory once and files it under the name of the pass it made, which it
  // returns. A name that is taken is refused unless `override` is set.
  std::string Register(PassFactory factory, bool override);
  // Calls the factory filed under the name; an unknown name is refused.
  Pass create(const std::string& name) const;
  bool has(const std::string& name) const;
  // Drops the factory filed under the name; false when there is none.
  bool remove(const std::string& name);

 private:
  PassRegistry() = default;

  mutable std::mutex mutex_;
  // Shared, so that a factory is copied out and called without the lock held.
  std::unordered_map<std::string, std::shared_ptr<const PassFactory>> factories_;
};

}  // namespace norvik::gorn
