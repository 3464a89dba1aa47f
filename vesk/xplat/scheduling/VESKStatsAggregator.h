#pragma once

#include <cstdint>

namespace vesk {

// The engine's transfer statistics: upload and download speeds, and the throttling that holds
// each direction to an optional target rate by making the recording thread sleep.
class VESKStatsAggregator {
public:
    virtual ~VESKStatsAggregator() = default;

    // Records a block just sent (`upload`) or received; may sleep on the calling thread.
    virtual void recordChunk(uint64_t bytes, bool upload) = 0;
    // Bytes per second.
    virtual uint64_t getUploadSpeed() = 0;
    virtual uint64_t getDownloadSpeed() = 0;
    virtual uint64_t getTargetUploadSpeed() = 0;
    virtual uint64_t getTargetDownloadSpeed() = 0;
    // Both in units of 1024 bytes per second; 0 removes a direction's target.
    virtual void setTargetSpeeds(uint64_t upload, uint64_t download) = 0;
    // Engine shutdown: ends every throttling sleep now and every later one at once.
    virtual void onDestroy() = 0;
};

}  // namespace vesk
