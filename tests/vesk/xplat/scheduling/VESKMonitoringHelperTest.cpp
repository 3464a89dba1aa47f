/*
 * Tests VESKMonitoringHelper against the running process. The resident memory must rise once a
 * large block is written. The CPU usage must be positive after the thread burns CPU time, as
 * measured with readTimes.
 */
#include "vesk/xplat/scheduling/VESKMonitoringHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

TEST(VESKMonitoringHelperTest, ResidentMemoryIsReadFromTheProcess) {
    const uint64_t before = vesk::VESKMonitoringHelper::getMemoryUsage();
    EXPECT_GT(before, 0u);
    EXPECT_NE(before, UINT64_MAX);
    // Touching 64 MiB raises the resident size.
    std::vector<char> block(64u << 20, 1);
    const uint64_t after = vesk::VESKMonitoringHelper::getMemoryUsage();
    // The required rise is half the block, 32 MiB.
    EXPECT_GT(after, before + (32u << 20));
    EXPECT_EQ(block[12345], 1);
}

TEST(VESKMonitoringHelperTest, CpuUseOfABusyThreadIsPositive) {
    vesk::VESKMonitoringHelper helper;
    uint64_t cpuBefore = 0;
    uint64_t wallBefore = 0;
    ASSERT_TRUE(vesk::VESKMonitoringHelper::readTimes(cpuBefore, wallBefore));
    // Burn CPU until the process has used at least 150 ms of it (bounded by wall time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `volatile` keeps the additions from being optimized away, so the loop really uses CPU.
    volatile uint64_t sink = 0;
    uint64_t cpu = cpuBefore;
    uint64_t wall = wallBefore;
    while (cpu - cpuBefore < 150000 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<uint64_t>(i);
        }
        ASSERT_TRUE(vesk::VESKMonitoringHelper::readTimes(cpu, wall));
    }
    const double usage = helper.getCPUUsage();
    EXPECT_TRUE(std::isfinite(usage));
    EXPECT_GT(usage, 0.0);
}

}  // namespace
