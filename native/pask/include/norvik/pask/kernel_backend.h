#pragma once

#include <memory>
#include <unordered_map>

#include "norvik/pask/backend.h"
#include "norvik/pask/kernel.h"

namespace norvik::pask {

// A backend that computes every operation through the kernel table on tensors whose data
// the host can address. Each initialised operation keeps its kernel and cache slot until
// the backend is bound again or released. A kind of backend built on it chooses the
// threads and the fake-quantisation flag its kernels get.
class NORVIK_API KernelBackendNode : public gorn::NodeBase<KernelBackendNode, BackendNode> {
 public:
  KernelBackendNode() = default;
  // A copy has the binding but none of the initialised operations.
  KernelBackendNode(const KernelBackendNode& other);
  ~KernelBackendNode() override;
  template <typename F>
  void visitFields(F&&) {}

  virtual int32_t kernelThreads() const { return 1; }
  virtual bool kernelFakeQuant() const { return false; }

  void bind(const gorn::NetworkView& view, const Device& device) override;
  void unbind() override;
  std::string refusal(const gorn::Operation& op) const override;
  void initOp(const gorn::Operation& op) override;
  std::vector<Tensor> forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                const std::vector<Tensor>& outputs) override;
  std::unique_ptr<PlannedOp> planOp(const gorn::Operation& op, const std::vector<gorn::TensorType>& inputs,
                                    const std::vector<gorn::Operation>& next) override;
  gorn::ObjectRef fork() const override;

 private:
  struct OpState {
    gorn::Operation op;  // keeps the node, so its address is not reused while listed
    std::shared_ptr<const Kernel> kernel;
    KernelCache cache;
    // What forwards of the operation alone keep (made by the first; a planned session's
    // operations need none of it): the outputs the operation allocated last, which the next
    // forward writes into again when nothing else holds them any more, and the argument
    // lists, kept for their capacity so that a forward allocates no lists.
    struct Alone {
      std::vector<Tensor> last_outputs;
      std::vector<KernelTensor> in_args, out_args;
    };
    std::unique_ptr<Alone> alone;
  };
  OpState& prepared(const gorn::Operation& op);
  std::unordered_map<const gorn::Object*, OpState> ops_;  // entries stay where they are
};

// The runtime's host reference backend (type key "norvik::pask::RefBackendNode"):
// one thread, no fake quantisation.
class NORVIK_API RefBackendNode : public gorn::NodeBase<RefBackendNode, KernelBackendNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
};

}  // namespace norvik::pask
