/*
 * Builds the exception from an Error and keeps its description for what().
 */
#include "platform/foundation/ErrorException.h"

#include <utility>

namespace platform {

ErrorException::ErrorException(Error error) : error_(std::move(error)), what_(error_.description()) {}

}  // namespace platform
