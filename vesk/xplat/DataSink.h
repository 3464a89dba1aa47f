#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Where a response body goes. putData receives the body's bytes in order; haveFinished says the
// body is complete. A sink may raise a platform error (platform::ErrorException) from putData or
// haveFinished when it cannot take the body; the request turns it into its error.
//
// Threads: one thread at a time (the request's worker, or the session's delegate queue).
// Lifetime: exclusively owned; a wrapper that takes a sink over owns it from then on.
class DataSink {
public:
    DataSink() = default;
    virtual ~DataSink() = default;
    DataSink(const DataSink&) = delete;
    DataSink& operator=(const DataSink&) = delete;

    virtual void haveFinished() = 0;
    virtual void putData(const void* data, uint64_t length) = 0;
    // Hands out the body kept so far; a sink that keeps nothing leaves body unchanged.
    virtual void getData(std::string& body) const {}
    // The body starts again from its beginning.
    virtual void resetRange() = 0;
};

}  // namespace vesk
