#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "norvik/gorn/any.h"
#include "norvik/gorn/compile_target.h"
#include "norvik/gorn/containers.h"
#include "norvik/gorn/data.h"
#include "norvik/gorn/small_vector.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::gorn {

class Operation;

// ---------------------------------------------------------------------------------------
// The description of one operator attribute: its name, its type text (with ", default="
// and the default when the operator records one) and an empty description.
class NORVIK_API AttrFieldInfoNode : public NodeBase<AttrFieldInfoNode, Node> {
 public:
  std::string name;
  std::string type_info;
  std::string description;
  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
    f("type_info", type_info);
    f("description", description);
  }
};

class NORVIK_API AttrFieldInfo : public ObjectRef {
  NORVIK_OBJECT_REF(AttrFieldInfo, ObjectRef, AttrFieldInfoNode)
};

// Attribute values by name: AttrMap is ordered by name (bytewise, a prefix first);
// AttrInputMap is the argument of the bulk setter.
using AttrMap = std::map<std::string, Any>;
using AttrInputMap = std::unordered_map<std::string, Any>;

// The entry of `map` under `key`; a missing key raises std::out_of_range with the text
// "invalid unordered_map<K, T> key" (the text the bulk setter reports on every platform).
NORVIK_API const Any& AttrInputAt(const AttrInputMap& map, const std::string& key);

// ---------------------------------------------------------------------------------------
// Common base of every operator node: identity, name, inputs, outputs, compile target,
// tags, and the reflection operations over the operator's attributes. Operator classes are
// built on OpNodeBase (op_node.h), which implements the reflection from their attribute
// table; the defaults here are those of an operator without attributes.
class NORVIK_API OperationNode : public NodeBase<OperationNode, Node> {
 public:
  OperationNode();
  OperationNode(const OperationNode& other);
  ~OperationNode() override;

  // The fields a network reads and writes when it takes or lets go of the operation come
  // first, next to the reference count, so that they share the node's first cache lines.
  int64_t op_id = -1;
  // The network that holds this operation, or null. Not owned: the network sets it when
  // it takes the operation and clears it when it lets the operation go. A copy starts
  // unbound.
  Object* network = nullptr;
  // Where the operation lies in its network's operation list (kept by the network; the
  // position in execution order once the list is compact).
  int64_t slot = -1;
  Array<Value> inputs;
  Array<Value> outputs;

 private:
  bool inputs_detached_ = false;

 public:
  std::string name;
  CompileTarget compile_target;
  Map tags;

  template <typename F>
  void visitFields(F&& f) {
    f("op_id", op_id);
    f("name", name);
    f("inputs", inputs);
    f("outputs", outputs);
    f("compile_target", compile_target);
    f("tags", tags);
  }

  // ---- reflection (operators with attributes override these through OpNodeBase) ----
  // True when key names an attribute and value is empty or equals it (exact type).
  virtual bool hasAttr(const std::string& key, const Any& value) const;
  // The attribute's value, or an empty Any for an unknown key.
  virtual Any getAttr(const std::string& key) const;
  virtual AttrMap attrs() const;
  // Every Params held by attributes, grouped by attribute name in name order.
  Array<Params> paramsAttrs(bool is_defined) const;
  // The same blocks handed to visit one by one, in that order, without a list made.
  using ParamsVisitor = void (*)(const Params& params, void* context);
  virtual void visitParamsAttrs(bool is_defined, ParamsVisitor visit, void* context) const;
  // Assigns one attribute; an unknown key or a value of another type raises.
  virtual void setAttr(const std::string& key, const Any& value);
  // Raises exactly what setAttr(key, value) would raise, without assigning anything.
  virtual void checkAttr(const std::string& key, const Any& value) const;
  // Assigns every attribute from the map (each must be present).
  virtual void setAttrs(const AttrInputMap& map);
  virtual Array<AttrFieldInfo> attrFieldInfos() const;
  virtual void checkBound() const;
  virtual void checkNull() const;
  virtual void validate() const;
  virtual bool isActivate() const;

  void accept(AttrVisitor& visitor) override;

  // Brings the graph links of the values in line with `inputs` and `outputs`: every
  // input occurrence records this node as a use (unless detached), every output that no
  // other operation produces names it as producer, and values it no longer holds forget
  // it. Run after every change of the two arrays (the Operation members and accept do).
  // Costs O(inputs + outputs): only positions whose value changed are relinked.
  void syncLinks();
  // Takes this node out of its inputs' use lists and keeps it out (whatever later edits
  // its inputs) until attachInputs: an operation removed from a network reads nothing
  // there, even while someone still holds it.
  void detachInputs();
  // Puts the node back into its inputs' use lists (an operation a network takes).
  void attachInputs();

 private:
  // Per input position, the value this node registered as a use and where that use sits
  // in the value's use list; and the outputs it claimed as producer. Held so that the
  // links can be undone even after a visitor replaced the arrays wholesale.
  struct InputLink {
    Value value;
    uint32_t use = 0;
  };
  SmallVector<InputLink, 2> linked_inputs_;
  SmallVector<Value, 1> linked_outputs_;
  void linkInput(size_t k, const Value& v);
  void unlinkInput(size_t k);
  void unlinkAll();
};

// Fails the unknown-key check of setAttr for `key`.
[[noreturn]] NORVIK_API void ThrowAttrKeyMissing(const std::string& key);

// ---------------------------------------------------------------------------------------
// Handle of any operator node. Members raise norvik::Error on an undefined handle.
class NORVIK_API Operation : public ObjectRef {
  NORVIK_OBJECT_REF(Operation, ObjectRef, OperationNode)

  Array<Value> nonParamsInputs() const;
  Array<Params> paramsInputs() const;
  // The output at index.
  Value operator[](int64_t index) const;

  Operation& setCompileTarget(const CompileTarget& target);
  Operation& setTag(const std::string& key, const ObjectRef& value);
  Optional<ObjectRef> getTag(const std::string& key) const;
  bool removeTag(const std::string& key);

  Operation& addInput(const Value& v);
  Operation& removeInputById(int64_t v_id);
  Operation& setInput(int64_t index, const Value& v);
  // index is the position of the new input after the insertion.
  Operation& insertInput(int64_t index, const Value& v);
  Operation& replaceInput(const Value& old_input, const Value& new_input);
  void connectInput(int64_t index, Value& v);
  Operation& setInputs(const Array<Value>& inputs);
  Operation& clearInputs();
  // Every position at which the value is an input; raises when it is none.
  std::set<int64_t> getInputIndex(const Value& v) const;
  std::set<int64_t> getInputIndex(int64_t v_id) const;

  // The outputs, inferred by the operator's type-infer function when there are none yet
  // (or when override_ is true).
  Array<Value> inferResults(bool override_ = false);
  // The outputs, made from the given types when there are none yet (or when override_).
  Array<Value> inferResults(const Array<TensorType>& dtypes, bool override_ = false);
  Operation& setOutputs(const Array<Value>& outputs);
  Operation& setOutput(int64_t index, const Value& v);

  Operation& setName(const std::string& name);
  Operation& setId(int64_t op_id);

  bool isBoundToNetwork() const;
  // The network node holding the operation (undefined when unbound).
  ObjectRef networkRef() const;
  // Neighbours in the holding network's execution order (undefined at either end);
  // raises when the operation is not bound to a network.
  Operation preOp() const;
  Operation nextOp() const;
  // The operations producing this one's inputs, in input order without repeats; with
  // with_params false, inputs that are Params are left out.
  Array<Operation> producers(bool with_params = false) const;
  // The operations that use this one's outputs, in output and use order without repeats.
  Array<Operation> consumers() const;

  // A new operator by name ("Abs", or a type key). When `library` is not empty, exactly
  // that shared library is loaded first (it may register further operator classes).
  static Operation Create(const std::string& name, const std::string& library);

  // Sets one attribute through the node's setAttr.
  void setAttr(const std::string& key, const Any& value);
  // Sets the attributes in the order given; every entry is checked first, so that a key
  // the node lacks or a value of another type leaves the node unchanged.
  void setAttrs(const std::vector<std::pair<std::string, Any>>& attrs);
};

// The operation that produces `v` (undefined when none).
NORVIK_API Operation ProducerOf(const Value& v);

// The operations that take `v` as an input, in the order they took it (one entry per
// input occurrence).
NORVIK_API Array<Operation> UsesOf(const Value& v);


// ---------------------------------------------------------------------------------------
// Type inference: the function registered for an operator's type key makes its outputs.
using TypeInferFunc = Array<Value> (*)(const Operation& op);
NORVIK_API void RegisterTypeInfer(std::string_view type_key, TypeInferFunc func);
NORVIK_API TypeInferFunc FindTypeInfer(std::string_view type_key);
// The same for the node class of a type index, without a look-up by name after the first.
NORVIK_API TypeInferFunc FindTypeInfer(uint32_t type_index);

}  // namespace norvik::gorn
