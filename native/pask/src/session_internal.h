#pragma once

#include <vector>

#include "norvik/pask/session.h"

namespace norvik::pask::detail {

// Binds each operation of the session's view to the first backend that computes it (or,
// with `fixed`, to the backend it names per operation) and initialises it there when
// `init`.
void BindOperations(SessionNode* s, const std::vector<size_t>* fixed, bool init, const char* where);

// The forward function of one operation that its backend has already accepted
// (Backend::getForwardFunc without asking the backend again).
OpForwardFunc AcceptedOpForward();

}  // namespace norvik::pask::detail
