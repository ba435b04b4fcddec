#include "kernels/core.h"
#include "norvik/cpurun/cpurun.h"

namespace norvik::pask {

NORVIK_REGISTER_NODE(CpurunNode);

int32_t CpurunNode::kernelThreads() const { return cpurun::Threads(); }

void Cpurun::setFakeQf(bool fake_qf) { node("Cpurun::setFakeQf")->fake_qf = fake_qf; }

bool Cpurun::getFakeQf() const { return node("Cpurun::getFakeQf")->fake_qf; }

void Cpurun::setThreadsNum(int32_t num_threads) { cpurun::SetThreads(num_threads); }

int32_t Cpurun::getThreadsNum() { return cpurun::Threads(); }

}  // namespace norvik::pask
