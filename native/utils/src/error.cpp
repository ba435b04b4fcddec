/*
 * Defines the out-of-line constructors and destructors of the three error types, each passing its
 * message to std::runtime_error.
 */
#include "norvik/utils/error.h"

namespace norvik {

Error::Error(const std::string& msg) : std::runtime_error(msg) {}
Error::~Error() = default;

InternalError::InternalError(const std::string& msg) : Error(msg) {}
InternalError::~InternalError() = default;

IndexError::IndexError(const std::string& msg) : Error(msg) {}
IndexError::~IndexError() = default;

}  // namespace norvik
