#include "kernels/core.h"
#include "norvik/cpurun/cpurun.h"

namespace norvik::pask {

NORVIK_REGISTER_NODE(CpurunNode);

int32_t CpurunNode::kernelThreads() const { return cpurun::Threads(); }

void CpurunNode::planned() { cpurun::DropCachedPrimitives(); }

void Cpurun::setFakeQf(bool fake_qf) {
  auto* n = node("Cpurun::setFakeQf");
  n->fake_qf = fake_qf;
  ++n->plan_epoch;  // planned steps have the types of the setting they were made with
}

bool Cpurun::getFakeQf() const { return node("Cpurun::getFakeQf")->fake_qf; }

void Cpurun::setThreadsNum(int32_t num_threads) { cpurun::SetThreads(num_threads); }

int32_t Cpurun::getThreadsNum() { return cpurun::Threads(); }

}  // namespace norvik::pask
