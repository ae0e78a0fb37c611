/*
 * Builds each exception with its message and the system's current error code.
 */
#include "rtl/exceptions.h"

#include "platform/platform.h"

namespace fatscope {

Exception::Exception(std::string message)
    : message_(std::move(message)), lastError_(platform::LastErrorCode()) {}

}  // namespace fatscope
