#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace testsupport {

// The number of threads of this process now.
size_t threadCount();

// The number of threads once it has held still for `still` (sampled every 50 ms), so that a
// thread being started, or one that has done its work and is on its way out, is not counted as
// one that stays; nothing when it never held still within `limit`.
std::optional<size_t> settledThreadCount(std::chrono::milliseconds still = std::chrono::milliseconds(500),
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testsupport
