/*
 * Binds a GzipFilter to a new inflater with a bufferSize-byte output buffer.
 */
#include "vesk/xplat/GzipInputFilter.h"

#include <memory>

#include "vesk/xplat/ZipStreamInflater.h"

namespace vesk {

GzipInputFilter::GzipInputFilter(size_t bufferSize)
    : GzipFilter(std::make_unique<ZipStreamInflater>(bufferSize, true)) {}

}  // namespace vesk
