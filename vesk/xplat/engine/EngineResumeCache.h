#pragma once

namespace vesk {

// What the engine needs of its resume database: whether it could be opened. The resume cache
// itself implements it; transfers reach the cache through the engine's getResumeCache.
class EngineResumeCache {
public:
    virtual ~EngineResumeCache() = default;
    // True when the database could not be opened: the engine then works without a resume cache.
    virtual bool getDatabaseCouldNotOpen() = 0;
};

}  // namespace vesk
