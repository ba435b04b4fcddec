/*
 * Declares the compile-target node classes and their handles. Every target class derives from
 * CompileTargetNode; only the Kavra and Solmet nodes hold state, a chip enum that visitFields
 * reports to reflection under "chip", while the others visit nothing. Each handle wraps its node
 * through NORVIK_OBJECT_REF; Init makes a node with default fields, and the chip handles can also
 * be built with a chosen chip and read it back with core().
 */
#pragma once

#include <cstdint>

#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// Where an operation is compiled and run, and on which accelerator family a network is
// deployed. Targets carry no state beyond their class and, for the chip families, the chip.
class NORVIK_API CompileTargetNode : public NodeBase<CompileTargetNode, Node> {
 public:
  // An empty field visit: the base node and the stateless targets give reflection no fields to
  // read or write.
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API HostTargetNode : public NodeBase<HostTargetNode, CompileTargetNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API FPGATargetNode : public NodeBase<FPGATargetNode, CompileTargetNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API CustomTargetNode : public NodeBase<CustomTargetNode, CompileTargetNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API SeloTargetNode : public NodeBase<SeloTargetNode, CompileTargetNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API KavraTargetNode : public NodeBase<KavraTargetNode, CompileTargetNode> {
 public:
  // The explicit int32 values are what the visitor reads and writes for "chip", so renumbering
  // changes what an existing integer means.
  enum Core : int32_t { KM510 = 0, KM520 = 1, KM51L = 2 };
  KavraTargetNode() = default;
  explicit KavraTargetNode(Core c) : chip(c) {}
  // Init and the default constructor leave the chip at KM510.
  Core chip = KM510;
  template <typename F>
  void visitFields(F&& f) {
    f("chip", chip);
  }
};

class NORVIK_API SolmetTargetNode : public NodeBase<SolmetTargetNode, CompileTargetNode> {
 public:
  // Same scheme as KavraTargetNode::Core: fixed int32 values, with PR620 as the default below.
  enum Core : int32_t { PR620 = 0, PR61L = 1 };
  SolmetTargetNode() = default;
  explicit SolmetTargetNode(Core c) : chip(c) {}
  Core chip = PR620;
  template <typename F>
  void visitFields(F&& f) {
    f("chip", chip);
  }
};

class NORVIK_API CompileTarget : public ObjectRef {
  NORVIK_OBJECT_REF(CompileTarget, ObjectRef, CompileTargetNode)
};

class NORVIK_API HostTarget : public CompileTarget {
  NORVIK_OBJECT_REF(HostTarget, CompileTarget, HostTargetNode)
  // A new host target node.
  static HostTarget Init() { return makeRef<HostTarget, HostTargetNode>(); }
  // The host target node that new operations share (it has no fields to edit).
  static HostTarget Shared();
};

class NORVIK_API FPGATarget : public CompileTarget {
  NORVIK_OBJECT_REF(FPGATarget, CompileTarget, FPGATargetNode)
  static FPGATarget Init() { return makeRef<FPGATarget, FPGATargetNode>(); }
};

class NORVIK_API CustomTarget : public CompileTarget {
  NORVIK_OBJECT_REF(CustomTarget, CompileTarget, CustomTargetNode)
  static CustomTarget Init() { return makeRef<CustomTarget, CustomTargetNode>(); }
};

class NORVIK_API SeloTarget : public CompileTarget {
  NORVIK_OBJECT_REF(SeloTarget, CompileTarget, SeloTargetNode)
  static SeloTarget Init() { return makeRef<SeloTarget, SeloTargetNode>(); }
};

class NORVIK_API KavraTarget : public CompileTarget {
  NORVIK_OBJECT_REF(KavraTarget, CompileTarget, KavraTargetNode)
  explicit KavraTarget(KavraTargetNode::Core core) : CompileTarget(new KavraTargetNode(core)) {}
  static KavraTarget Init() { return makeRef<KavraTarget, KavraTargetNode>(); }
  // The chip; an undefined handle raises.
  KavraTargetNode::Core core() const { return node("KavraTarget::Core")->chip; }
};

class NORVIK_API SolmetTarget : public CompileTarget {
  NORVIK_OBJECT_REF(SolmetTarget, CompileTarget, SolmetTargetNode)
  explicit SolmetTarget(SolmetTargetNode::Core core) : CompileTarget(new SolmetTargetNode(core)) {}
  static SolmetTarget Init() { return makeRef<SolmetTarget, SolmetTargetNode>(); }
  // Reads the chip through node(), which checks the handle first; the label names this accessor in
  // the failure for an undefined handle.
  SolmetTargetNode::Core core() const { return node("SolmetTarget::Core")->chip; }
};

}  // namespace norvik::gorn
