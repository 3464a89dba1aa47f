#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSink.h"

namespace vesk {

// Keeps a response body in memory up to a bound, for a body the engine must read whole (a
// service's initialise answer): a body longer than the bound fails its request with
// VESK_ERROR_TOO_MUCH_DATA and `what` in the text, rather than growing without end.
//
// Threads and lifetime: as DataSink.
class BoundedStringSink : public DataSink {
public:
    BoundedStringSink(uint64_t limit, std::string what);

    void haveFinished() override;
    // Raises platform::ErrorException (VESK_ERROR_TOO_MUCH_DATA) once the body passes the bound;
    // the bytes kept stay.
    void putData(const void* data, uint64_t length) override;
    void getData(std::string& body) const override;
    void resetRange() override;

private:
    const uint64_t limit_;
    const std::string what_;
    std::string body_;
};

}  // namespace vesk
