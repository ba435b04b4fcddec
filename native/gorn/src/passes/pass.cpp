/*
 * Runs graph passes under a pass context. Contexts form a per-thread stack that falls back to one
 * default shared by all threads, and a context decides whether a pass runs by its disabled names
 * and its top_level. Pass::operator() checks the context, then builds each required pass by name
 * from the registry, runs it through operator() itself, and only then runs the pass's own run.
 * Setters on a Pass swap in a new PassInfo node instead of editing the old one. The registry maps
 * names to shared factories behind a mutex and calls factories outside it.
 */
#include "norvik/gorn/pass.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "norvik/gorn/library.h"

namespace norvik::gorn {

namespace {

// Undefined entries never match; names are compared by content.
bool containsName(const Array<String>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const String& s) { return s.defined() && s.str() == name; });
}

void addName(Array<String>& names, const std::string& name) {
  if (!containsName(names, name)) names.push_back(String(name));
}

// Drops every entry equal to name, duplicates included: ["a","b","a"] without "a" gives ["b"].
void removeName(Array<String>& names, const std::string& name) {
  std::vector<String> kept;
  for (const auto& s : names)
    if (!(s.defined() && s.str() == name)) kept.push_back(s);
  // The array is reassigned only when something was dropped, so an unchanged list keeps its node.
  if (static_cast<int64_t>(kept.size()) != names.size()) names = Array<String>(kept);
}

// The calling thread's entered contexts, innermost last.
std::vector<PassContext>& scopeStack() {
  // Each thread has its own stack, so a context must be exited on the thread that entered it.
  thread_local std::vector<PassContext> stack;
  return stack;
}

// The context of a thread that entered none; replaced only by ResetScopes.
PassContext& defaultContext() {
  // Shared by every thread that entered nothing: requirePass and the like on Current() there
  // change it for all of them.
  static PassContext ctx = PassContext::Init();
  return ctx;
}

// Names of the passes whose required passes are running on the calling thread, outermost
// first: a pass that requires itself, directly or through others, is refused instead of
// recursing without end. A pass whose own function runs it again is not affected.
std::vector<std::string>& requiringPasses() {
  thread_local std::vector<std::string> requiring;
  return requiring;
}

// The name is popped on destruction, so it leaves the list even when a required pass throws.
struct RequiringGuard {
  explicit RequiringGuard(const std::string& name) { requiringPasses().push_back(name); }
  ~RequiringGuard() { requiringPasses().pop_back(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
PassInfo::PassInfo(String name, uint64_t opt_level, Array<String> required_passes) {
  // The handle owns n from here on; the fields are filled through the raw pointer afterwards.
  auto* n = new PassInfoNode();
  *this = PassInfo(n);
  n->name = std::move(name);
  n->opt_level = opt_level;
  n->required_passes = std::move(required_passes);
}

// ---------------------------------------------------------------------------------------
PassContext::PassContext(uint64_t top_level, Array<String> required_passes, Array<String> disabled_passes,
                         Map config) {
  auto* n = new PassContextNode();
  *this = PassContext(n);
  n->top_level = top_level;
  n->required_passes = std::move(required_passes);
  n->disabled_passes = std::move(disabled_passes);
  for (const auto& [key, value] : config.items())
    if (!n->config.contains(key)) n->config.set(key, value);
}

PassContext PassContext::Init() { return makeRef<PassContext, PassContextNode>(); }

PassContext& PassContext::Current() {
  auto& stack = scopeStack();
  // Returns a reference into the thread's stack or to the shared default, not a copy.
  return stack.empty() ? defaultContext() : stack.back();
}

void PassContext::_enterWithScope() const {
  node("PassContext::_enterWithScope");
  scopeStack().push_back(*this);
}

void PassContext::_exitWithScope() const {
  node("PassContext::_exitWithScope");
  auto& stack = scopeStack();
  // Identity (same_as) is checked, not equal contents: exits must mirror entries in reverse order,
  // and a wrong exit raises with the stack unchanged.
  if (stack.empty() || !stack.back().same_as(*this))
    throw Error("PassContext::_exitWithScope: the context is not the innermost entered scope");
  stack.pop_back();
}

void PassContext::ResetScopes() {
  std::vector<PassContext> entered;
  // Only the calling thread's stack is cleared; the default is replaced for every thread.
  entered.swap(scopeStack());
  defaultContext() = PassContext::Init();
}

PassContext& PassContext::requirePass(const std::string& pass_name) {
  addName(node("PassContext::requirePass")->required_passes, pass_name);
  return *this;
}

PassContext& PassContext::removeRequiredPass(const std::string& pass_name) {
  removeName(node("PassContext::removeRequiredPass")->required_passes, pass_name);
  return *this;
}

PassContext& PassContext::disablePass(const std::string& pass_name) {
  addName(node("PassContext::disablePass")->disabled_passes, pass_name);
  return *this;
}

PassContext& PassContext::removeDisabledPass(const std::string& pass_name) {
  removeName(node("PassContext::removeDisabledPass")->disabled_passes, pass_name);
  return *this;
}

PassContext& PassContext::setConfig(const std::string& key, ObjectRef value) {
  node("PassContext::setConfig")->config.set(String(key), value);
  return *this;
}

bool PassContext::isPassEnabled(const PassInfo& info) const {
  auto* ctx = node("PassContext::isPassEnabled");
  auto* pi = info.node("PassContext::isPassEnabled (PassInfo)");
  // A disabled name wins over the level; a pass without a name cannot be disabled by name.
  // Otherwise opt_level 2 under top_level 1 gives false, under top_level 2 gives true.
  if (pi->name.defined() && containsName(ctx->disabled_passes, pi->name.str())) return false;
  return pi->opt_level <= ctx->top_level;
}

// ---------------------------------------------------------------------------------------
Network PassNode::run(Network network, const PassContext&) const {
  // Reached by pass nodes that do not define their own run.
  throw Error(fmt::format("Pass: {} has nothing to run", typeKey()));
}

Network NetworkPassNode::run(Network network, const PassContext& ctx) const {
  if (!pass_func) throw Error("NetworkPass: the pass has no function");
  return pass_func(std::move(network), ctx);
}

Network SequentialPassNode::run(Network network, const PassContext& ctx) const {
  // A copy: a pass of the list may change the list while it runs.
  const std::vector<Pass> list = arrayToVector(passes);
  for (size_t i = 0; i < list.size(); ++i) {
    // Passes before the undefined entry have already run on the network when this raises.
    if (!list[i].defined()) throw Error(fmt::format("SequentialPass: pass {} of the list is undefined", i));
    // Each pass gets the previous one's output and the same context.
    network = list[i](std::move(network), ctx);
  }
  return network;
}

Network Pass::operator()(Network network, const PassContext& ctx) const {
  // Held for the whole run: the pass may drop every other handle to itself.
  const Pass self = *this;
  auto* n = self.node("Pass::operator()");
  ctx.node("Pass::operator() (PassContext)");
  const PassInfo info = n->pass_info;
  if (!info.defined()) throw Error(fmt::format("Pass: the {} has no PassInfo", n->typeKey()));
  // A disabled pass returns the network untouched and its required passes are not run either.
  if (!ctx.isPassEnabled(info)) return network;
  const std::vector<String> required = arrayToVector(info->required_passes);
  if (!required.empty()) {
    // A pass without a name counts as "", so an unnamed pass with requirements nested inside
    // another unnamed one with requirements is refused as self-requiring.
    const std::string name = info->name.defined() ? info->name.str() : std::string();
    const auto& requiring = requiringPasses();
    // With A requiring B and B requiring A, the inner call of A finds "A" still listed and raises.
    if (std::find(requiring.begin(), requiring.end(), name) != requiring.end())
      throw Error(fmt::format("Pass: '{}' requires itself through its required passes", name));
    RequiringGuard guard(name);
    for (const auto& req : required) {
      if (!req.defined()) throw Error(fmt::format("Pass: '{}' names an undefined required pass", name));
      // A new instance per call, from the factory registered now; create raises for an unknown
      // name. It runs through operator(), so its own enablement and requirements apply.
      Pass before = PassRegistry::Global().create(req.str());
      network = before(std::move(network), ctx);
    }
  }
  // The guard has already popped the name, so the pass's own run may call passes that require it.
  return n->run(std::move(network), ctx);
}

namespace {

// The pass's info (or a new one) with one field changed, in a node of its own.
template <typename F>
void changeInfo(const Pass& pass, const char* where, F&& change) {
  // The old PassInfo node is never written, so a PassInfo shared with other passes keeps its
  // values. Without a previous info the unchanged fields keep PassInfoNode's defaults.
  auto* n = pass.node(where);
  auto* info = new PassInfoNode();
  PassInfo fresh(info);
  if (n->pass_info.defined()) {
    const auto* old = n->pass_info.get();
    info->name = old->name;
    info->opt_level = old->opt_level;
    info->required_passes = old->required_passes;
  }
  change(*info);
  n->pass_info = std::move(fresh);
}

}  // namespace

Pass& Pass::setName(String name) {
  changeInfo(*this, "Pass::setName", [&](PassInfoNode& info) { info.name = std::move(name); });
  return *this;
}

Pass& Pass::setOptLevel(uint64_t opt_level) {
  changeInfo(*this, "Pass::setOptLevel", [&](PassInfoNode& info) { info.opt_level = opt_level; });
  return *this;
}

Pass& Pass::setRequiredPasses(Array<String> required_passes) {
  changeInfo(*this, "Pass::setRequiredPasses",
             [&](PassInfoNode& info) { info.required_passes = std::move(required_passes); });
  return *this;
}

Pass& Pass::setPassInfo(PassInfo pass_info) {
  // Stored as given and shared with the caller; later setters on this pass copy it instead of
  // changing it.
  node("Pass::setPassInfo")->pass_info = std::move(pass_info);
  return *this;
}

Pass Pass::Create(const std::string& name, const std::filesystem::path& library, const std::string&) {
  // Loaded before the lookup so that whatever the library registers can be found; the third
  // argument is not used.
  if (!library.empty()) LoadLibraryFile(library.string(), "Pass::Create");
  return PassRegistry::Global().create(name);
}

// ---------------------------------------------------------------------------------------
NetworkPass::NetworkPass(PassFunc pass_func, PassInfo pass_info) {
  auto* n = new NetworkPassNode();
  *this = NetworkPass(n);
  n->pass_func = std::move(pass_func);
  n->pass_info = std::move(pass_info);
}

SequentialPass::SequentialPass(Array<Pass> passes, PassInfo pass_info) {
  auto* n = new SequentialPassNode();
  *this = SequentialPass(n);
  n->passes = std::move(passes);
  n->pass_info = std::move(pass_info);
}

NORVIK_REGISTER_NODE(PassInfoNode);
NORVIK_REGISTER_NODE(PassContextNode);
NORVIK_REGISTER_NODE(NetworkPassNode);
NORVIK_REGISTER_NODE(SequentialPassNode);

// ---------------------------------------------------------------------------------------
PassRegistry& PassRegistry::Global() {
  // A function-local static, built on first use.
  static PassRegistry registry;
  return registry;
}

std::string PassRegistry::Register(PassFactory factory, bool override) {
  if (!factory) throw Error("PassRegistry::Register: the factory is empty");
  // Called without the lock held: the factory may itself use the registry.
  Pass made = factory();
  if (!made.defined()) throw Error("PassRegistry::Register: the factory made an undefined pass");
  const PassInfo& info = made.get()->pass_info;
  if (!info.defined() || !info->name.defined() || info->name.str().empty())
    throw Error("PassRegistry::Register: the factory made a pass without a name");
  std::string name = info->name.str();
  auto entry = std::make_shared<const PassFactory>(std::move(factory));
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = factories_.try_emplace(name, entry);
  if (!added) {
    // Without override a second registration of a name raises and the first stays.
    if (!override) throw Error(fmt::format("PassRegistry::Register: a pass named '{}' is already registered", name));
    // The replaced factory goes with `entry` after the lock is released.
    it->second.swap(entry);
  }
  return name;
}

Pass PassRegistry::create(const std::string& name) const {
  // The factory is copied out under the lock, so a concurrent remove or override cannot destroy it
  // while it runs below.
  std::shared_ptr<const PassFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = factories_.find(name);
    if (it != factories_.end()) factory = it->second;
  }
  if (!factory) throw Error(fmt::format("Pass::Create: no pass named '{}' is registered", name));
  // Called without the lock held.
  Pass made = (*factory)();
  if (!made.defined()) throw Error(fmt::format("Pass::Create: the factory of '{}' made an undefined pass", name));
  return made;
}

bool PassRegistry::has(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return factories_.count(name) != 0;
}

bool PassRegistry::remove(const std::string& name) {
  // Declared before the lock, so it is destroyed after the lock's destructor runs.
  std::shared_ptr<const PassFactory> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = factories_.find(name);
  // An unknown name is not an error: false says nothing was removed.
  if (it == factories_.end()) return false;
  dropped = std::move(it->second);
  factories_.erase(it);
  return true;
}

}  // namespace norvik::gorn
