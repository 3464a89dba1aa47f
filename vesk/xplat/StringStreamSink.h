#pragma once

#include <string>

#include "vesk/xplat/DataSink.h"

namespace vesk {

// Keeps the whole body in memory, for callers that read it back with getData (initialise
// responses, error bodies kept for a failure report). It sets no limit of its own: callers that
// keep untrusted bodies bound what they pass.
class StringStreamSink : public DataSink {
public:
    void haveFinished() override {}
    void putData(const void* data, uint64_t length) override;
    // Sets body to everything written so far.
    void getData(std::string& body) const override;
    void resetRange() override {}

private:
    std::string stream_;
};

}  // namespace vesk
