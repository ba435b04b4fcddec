#include "norvik/gorn/compile_target.h"

namespace norvik::gorn {

// Registered by key so that persistence can rebuild targets from their type keys.
NORVIK_REGISTER_NODE(HostTargetNode);
NORVIK_REGISTER_NODE(FPGATargetNode);
NORVIK_REGISTER_NODE(CustomTargetNode);
NORVIK_REGISTER_NODE(SeloTargetNode);
NORVIK_REGISTER_NODE(KavraTargetNode);
NORVIK_REGISTER_NODE(SolmetTargetNode);

HostTarget HostTarget::Shared() { return ObjectRef::Uncounted<HostTarget>(PermanentNode<HostTargetNode>()); }
static const bool norvik_shared_host_target = HostTarget::Shared().defined();

}  // namespace norvik::gorn
