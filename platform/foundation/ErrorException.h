#pragma once

#include <exception>
#include <string>

#include "platform/foundation/Error.h"

namespace platform {

// A platform error raised as an exception: the platform layer's calls that fail throw this, and
// the code that called them catches it at the end of one exchange and converts it for clients.
class ErrorException : public std::exception {
public:
    explicit ErrorException(Error error);

    const Error& error() const noexcept { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Error error_;
    std::string what_;
};

}  // namespace platform
