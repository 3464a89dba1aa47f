/*
 * Exercises RunLoop against a VirtualClock, so time moves only when a run waits for its next
 * deadline or a callback advances the clock. Each test builds timers, signalled sources, posted
 * blocks or pipe descriptors, runs one mode for a bounded time-out, and checks the returned
 * RunResult, the order of what ran and the virtual time used. The fixture and PassBench each give
 * a test or a table row its own clock and loop, so no state carries over between them. Because the
 * clock is virtual, elapsed times can be compared exactly.
 */
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Result = RunLoop::RunResult;

// Members are initialised in declaration order: clock_ must come first because both loop_ and
// start_ read it, and moving it below them would use a null clock.
class RunLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    std::shared_ptr<RunLoop> loop_ = RunLoop::create(clock_);
    RunLoopClock::TimePoint start_ = clock_->now();

    // Elapsed virtual seconds since the fixture was built, as a double; with the virtual clock
    // this is exact, so most tests compare it with EXPECT_EQ.
    double elapsed() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }
};

// A one-shot timer (interval 0.0) is invalid once it fires, which leaves the mode empty, so the
// run ends as Finished long before its 10-second time-out.
TEST_F(RunLoopTest, OneShotTimerFiresOnceAtItsTimeThenTheModeIsFinished) {
    std::vector<double> firedAt;
    auto timer = RunLoopTimer::create(0.1, 0.0, [&](RunLoopTimer&) { firedAt.push_back(elapsed()); });
    loop_->addTimer(timer, RunLoop::kDefaultMode);

    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 10.0), Result::Finished);
    ASSERT_EQ(firedAt.size(), 1u);
    EXPECT_NEAR(firedAt[0], 0.1, 1e-9);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopTest, RepeatingTimerFiresEveryIntervalUntilTheDeadline) {
    struct Case {
        const char* name;
        double timeout;
        unsigned long fires;
    };
    // The timer is first due at 1.0 and then every 1.0. A deadline that lands exactly on a fire
    // date still gets that fire (1.0 gives 1 and 4.0 gives 4), while 0.999 gives none. Because the
    // repeating timer stays valid, every row ends TimedOut.
    const Case cases[] = {
        {"just before the first", 0.999, 0},
        {"exactly the first", 1.0, 1},
        {"between the third and fourth", 3.5, 3},
        {"exactly the fourth", 4.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock and loop per row, so one row's fires and elapsed time do not count toward
        // the next.
        auto clock = std::make_shared<VirtualClock>();
        auto loop = RunLoop::create(clock);
        // A null callback is accepted, and fireCount still counts the fires.
        auto timer = RunLoopTimer::create(1.0, 1.0, nullptr);
        loop->addTimer(timer, RunLoop::kDefaultMode);
        EXPECT_EQ(loop->runInMode(RunLoop::kDefaultMode, c.timeout), Result::TimedOut);
        EXPECT_EQ(timer->fireCount(), c.fires);
        EXPECT_TRUE(timer->isValid());
    }
}

// Traced: the first fire at 1.0 pushes the clock to 3.5, so the dates 2.0 and 3.0 are skipped
// rather than fired in a burst. The next fires come at 4.0 and at 5.0, which equals the time-out
// and so still fires.
TEST_F(RunLoopTest, RepeatingTimerThatFellBehindSkipsTheMissedDates) {
    std::vector<double> firedAt;
    auto timer = RunLoopTimer::create(1.0, 1.0, [&](RunLoopTimer&) {
        firedAt.push_back(elapsed());
        if (firedAt.size() == 1) {
            clock_->advance(2500ms);  // a callback that took 2.5 seconds
        }
    });
    loop_->addTimer(timer, RunLoop::kDefaultMode);
    loop_->runInMode(RunLoop::kDefaultMode, 5.0);
    EXPECT_EQ(firedAt, (std::vector<double>{1.0, 4.0, 5.0}));
}

// kForever never times out, so only the stop can end this run; a fire count of 1 shows the repeat
// due at 1.5 never came.
TEST_F(RunLoopTest, StopFromACallbackEndsTheRunAsStopped) {
    auto timer = RunLoopTimer::create(0.5, 1.0, [&](RunLoopTimer&) { loop_->stop(); });
    loop_->addTimer(timer, RunLoop::kDefaultMode);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, RunLoop::kForever), Result::Stopped);
    EXPECT_EQ(timer->fireCount(), 1u);
    EXPECT_FALSE(loop_->isRunning());
}

// Discarding drops only the blocks queued so far; a block posted afterwards still runs, even in a
// zero time-out pass.
TEST_F(RunLoopTest, DiscardedBlocksNeverRunButLaterOnesDo) {
    std::vector<int> ran;
    loop_->perform([&] { ran.push_back(1); });
    loop_->perform([&] { ran.push_back(2); });
    loop_->discardPostedBlocksForTest();
    loop_->perform([&] { ran.push_back(3); });
    loop_->runInMode(RunLoop::kDefaultMode, 0.0);
    EXPECT_EQ(ran, std::vector<int>{3});
}

// A stop issued with no run in progress is not remembered: the later run fires the timer and ends
// Finished on an empty mode, not Stopped.
TEST_F(RunLoopTest, StopWhileNotRunningDoesNotEndALaterRun) {
    loop_->stop();
    auto timer = RunLoopTimer::create(0.0, 0.0, nullptr);
    loop_->addTimer(timer, RunLoop::kDefaultMode);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 1.0), Result::Finished);
    EXPECT_EQ(timer->fireCount(), 1u);
}

// An empty mode finishes at once, even with a zero time-out. With a timer due at 1.0 the mode is
// not empty, so one pass ends TimedOut and the virtual clock stays where it was.
TEST_F(RunLoopTest, EmptyModeFinishesAndZeroTimeOutMakesOnePass) {
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::Finished);
    auto later = RunLoopTimer::create(1.0, 0.0, nullptr);
    loop_->addTimer(later, RunLoop::kDefaultMode);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::TimedOut);
    EXPECT_EQ(later->fireCount(), 0u);
    EXPECT_EQ(elapsed(), 0.0);
}

// The mode name is only a label used as it stands. kCommonModes attaches a timer to the default
// mode but not to privateMode until addCommonMode is called. After that call, timers already added
// to the common set join privateMode as well.
TEST_F(RunLoopTest, TimersTakePartOnlyInTheirModes) {
    const std::string privateMode = "private PAC mode";
    auto inPrivate = RunLoopTimer::create(0.0, 0.0, nullptr);
    auto inCommon = RunLoopTimer::create(0.0, 0.0, nullptr);
    loop_->addTimer(inPrivate, privateMode);
    loop_->addTimer(inCommon, RunLoop::kCommonModes);

    loop_->runInMode(RunLoop::kDefaultMode, 0.0);
    EXPECT_EQ(inPrivate->fireCount(), 0u);
    EXPECT_EQ(inCommon->fireCount(), 1u);

    auto commonAgain = RunLoopTimer::create(0.0, 0.0, nullptr);
    loop_->addTimer(commonAgain, RunLoop::kCommonModes);
    // Finished because inPrivate is a one-shot and is spent after this pass; commonAgain does not
    // yet belong to privateMode, so it cannot keep the mode alive.
    EXPECT_EQ(loop_->runInMode(privateMode, 0.0), Result::Finished);
    EXPECT_EQ(inPrivate->fireCount(), 1u);
    EXPECT_EQ(commonAgain->fireCount(), 0u) << "a mode is not common until it is made so";

    loop_->addCommonMode(privateMode);
    loop_->runInMode(privateMode, 0.0);
    EXPECT_EQ(commonAgain->fireCount(), 1u);
}

// Blocks posted before the run go first, in post order, then due timers fire. A block posted from
// inside a block waits for the next turn, so "next turn" comes after "timer".
TEST_F(RunLoopTest, BlocksPostedDuringATurnRunOnTheNextTurnAfterDueTimers) {
    std::vector<std::string> order;
    auto timer = RunLoopTimer::create(0.0, 0.0, [&](RunLoopTimer&) { order.push_back("timer"); });
    loop_->addTimer(timer, RunLoop::kDefaultMode);
    loop_->perform([&] {
        order.push_back("first");
        loop_->perform([&] { order.push_back("next turn"); });
    });
    loop_->perform([&] { order.push_back("second"); });
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 1.0), Result::Finished);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "timer", "next turn"}));
}

// performAfterDelay returns a handle; invalidating it before the run keeps the 50 ms block from
// ever running, while the 100 ms block runs at exactly 0.1.
TEST_F(RunLoopTest, PerformAfterDelayRunsAfterTheDelayAndCanBeCancelled) {
    std::vector<double> ranAt;
    loop_->performAfterDelay(100ms, [&] { ranAt.push_back(elapsed()); });
    auto cancelled = loop_->performAfterDelay(50ms, [&] { ranAt.push_back(-1); });
    cancelled->invalidate();
    loop_->runInMode(RunLoop::kDefaultMode, 1.0);
    EXPECT_EQ(ranAt, (std::vector<double>{0.1}));
}

// An unsignalled source keeps the mode alive, so a zero time-out gives TimedOut. Two signals
// before a run merge into a single perform, and passing true makes the run return HandledSource
// instead of waiting out 5 seconds. Once invalid, the source ignores signals and leaves the mode
// empty, so the run ends Finished.
TEST_F(RunLoopTest, SignalledSourceRunsOnceAndCanEndTheRun) {
    int performed = 0;
    auto source = RunLoopSource::create([&] { ++performed; });
    loop_->addSource(source, RunLoop::kDefaultMode);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::TimedOut);
    EXPECT_EQ(performed, 0);

    source->signal();
    source->signal();
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 5.0, true), Result::HandledSource);
    EXPECT_EQ(performed, 1);

    source->invalidate();
    source->signal();
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 5.0), Result::Finished);
    EXPECT_EQ(performed, 1);
}

// Traced: the outer timer fires at 1.0, adds a timer to "modal" due at 2.0 and runs "modal"
// forever. The default-mode timer at 5.0 takes no part there. The inner stop ends only the inner
// run, which returns "stopped" with currentMode back to the default. The outer timer then fires at
// 5.0 and the outer run ends Finished.
TEST_F(RunLoopTest, StopEndsOnlyTheInnermostOfNestedRuns) {
    std::vector<std::string> seen;
    const std::string inner = "modal";
    loop_->addTimer(RunLoopTimer::create(1.0, 0.0,
                                         [&](RunLoopTimer&) {
                                             loop_->addTimer(RunLoopTimer::create(
                                                                 1.0, 0.0,
                                                                 [&](RunLoopTimer&) {
                                                                     seen.push_back("inner " + loop_->currentMode());
                                                                     loop_->stop();
                                                                 }),
                                                             inner);
                                             auto r = loop_->runInMode(inner, RunLoop::kForever);
                                             seen.push_back(std::string("inner returned ") + RunLoop::resultName(r));
                                             seen.push_back("outer " + loop_->currentMode());
                                         }),
                    RunLoop::kDefaultMode);
    loop_->addTimer(RunLoopTimer::create(5.0, 0.0, [&](RunLoopTimer&) { seen.push_back("outer timer"); }),
                    RunLoop::kDefaultMode);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 10.0), Result::Finished);
    EXPECT_EQ(seen, (std::vector<std::string>{"inner modal", "inner returned stopped",
                                              std::string("outer ") + RunLoop::kDefaultMode, "outer timer"}));
}

// Relies on googletest running the test body on the process's main thread.
TEST_F(RunLoopTest, MainThreadHasTheMainLoop) {
    EXPECT_TRUE(RunLoop::isMainThread());
    EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A pipe whose ends close with the test.
struct Pipe {
    // EXPECT rather than ASSERT because a constructor cannot return early; if the pipe call fails,
    // both descriptors stay at -1.
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // One byte into the write end makes the read end readable; take reads that byte back, so the
    // read end is no longer ready.
    void put(char c) const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
    char take() const {
        char c = 0;
        EXPECT_EQ(::read(fds[0], &c, 1), 1);
        return c;
    }
    int fds[2] = {-1, -1};
};

// A descriptor with no interest set is not polled, yet it still keeps the mode alive, so the run
// is TimedOut rather than Finished. The read callback drains its byte, so later runs do not report
// it again. An empty pipe's write end is writable at once, so setting kWritable alone produces a
// call.
TEST_F(RunLoopTest, DescriptorIsCalledBackWhenReadyForWhatItsOwnerWants) {
    Pipe pipe;
    std::vector<unsigned> readEvents;
    std::vector<unsigned> writeEvents;
    auto readEnd = RunLoopFileDescriptor::create(pipe.fds[0], [&](unsigned events) {
        readEvents.push_back(events);
        pipe.take();
    });
    auto writeEnd = RunLoopFileDescriptor::create(pipe.fds[1], [&](unsigned events) { writeEvents.push_back(events); });
    loop_->addFileDescriptor(readEnd, RunLoop::kDefaultMode);
    loop_->addFileDescriptor(writeEnd, RunLoop::kDefaultMode);

    // Nothing is watched until an interest is set: the run waits out its time.
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::TimedOut);
    EXPECT_TRUE(readEvents.empty());
    EXPECT_TRUE(writeEvents.empty());

    readEnd->setInterest(RunLoopFileDescriptor::kReadable);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::TimedOut);
    EXPECT_TRUE(readEvents.empty()) << "an empty pipe is not readable";
    pipe.put('x');
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 1.0, true), Result::HandledSource);
    EXPECT_EQ(readEvents, std::vector<unsigned>{RunLoopFileDescriptor::kReadable});

    writeEnd->setInterest(RunLoopFileDescriptor::kWritable);
    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 1.0, true), Result::HandledSource);
    EXPECT_EQ(writeEvents, std::vector<unsigned>{RunLoopFileDescriptor::kWritable});
    EXPECT_EQ(readEvents.size(), 1u);
}

// Added only to "private mode", so the default mode is empty and finishes at once. In the private
// mode a single zero time-out pass reports the unread byte once. After invalidate the descriptor
// is dropped and that mode finishes too, even though the byte is still unread.
TEST_F(RunLoopTest, DescriptorTakesPartOnlyInItsModesAndNotOnceInvalid) {
    Pipe pipe;
    int calls = 0;
    auto descriptor = RunLoopFileDescriptor::create(pipe.fds[0], [&](unsigned) { ++calls; });
    descriptor->setInterest(RunLoopFileDescriptor::kReadable);
    loop_->addFileDescriptor(descriptor, "private mode");
    EXPECT_TRUE(loop_->containsFileDescriptor(descriptor, "private mode"));
    EXPECT_FALSE(loop_->containsFileDescriptor(descriptor, RunLoop::kDefaultMode));
    pipe.put('x');

    EXPECT_EQ(loop_->runInMode(RunLoop::kDefaultMode, 0.0), Result::Finished);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(loop_->runInMode("private mode", 0.0), Result::TimedOut);
    EXPECT_EQ(calls, 1);

    descriptor->invalidate();
    EXPECT_EQ(loop_->runInMode("private mode", 0.0), Result::Finished);
    EXPECT_EQ(calls, 1);
}

// lastFireDate is TimePoint::min until the first fire, and then it holds the scheduled due date
// rather than the time the callback ran. A fire date set before addTimer is kept, so the timer
// fires at 0.25 instead of after its one-hour start. Resetting the date at 1.0 to now plus 500 ms
// moves the next fire to 1.5.
TEST_F(RunLoopTest, TimerMovedToAnotherDateFiresThenAndLastFireDateIsItsDueDate) {
    std::vector<double> firedAt;
    std::vector<RunLoopClock::TimePoint> dueDates;
    auto timer = RunLoopTimer::create(std::chrono::hours(1), std::chrono::hours(1), [&](RunLoopTimer& t) {
        firedAt.push_back(elapsed());
        dueDates.push_back(t.lastFireDate());
    });
    EXPECT_EQ(timer->lastFireDate(), RunLoopClock::TimePoint::min());
    timer->setFireDate(start_ + 250ms);  // before it is added: kept for the add
    loop_->addTimer(timer, RunLoop::kDefaultMode);
    loop_->runInMode(RunLoop::kDefaultMode, 1.0);
    timer->setFireDate(clock_->now() + 500ms);
    loop_->runInMode(RunLoop::kDefaultMode, 1.0);
    EXPECT_EQ(firedAt, (std::vector<double>{0.25, 1.5}));
    ASSERT_EQ(dueDates.size(), 2u);
    EXPECT_EQ(dueDates[0], start_ + 250ms);
    EXPECT_EQ(dueDates[1], start_ + 1500ms);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// What a row of the pass table works with: a fresh loop on its own virtual clock and the log of
// what ran, in order.
struct PassBench {
    // As in the fixture, the clock is declared before the loop that is created on it.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<RunLoop> loop = RunLoop::create(clock);
    std::vector<std::string> log;
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();

    // The source's perform is given the source itself; a weak reference, since the loop holds it.
    std::shared_ptr<RunLoopSource> addSource(std::function<void(const std::shared_ptr<RunLoopSource>&)> perform) {
        // The weak pointer is boxed so the lambda can capture it before the source exists; it is
        // filled in right after create. If the source is already gone when it performs, lock fails
        // and perform is skipped.
        auto source = std::make_shared<std::weak_ptr<RunLoopSource>>();
        auto made = RunLoopSource::create([source, perform = std::move(perform)] {
            if (auto s = source->lock()) {
                perform(s);
            }
        });
        *source = made;
        loop->addSource(made, RunLoop::kDefaultMode);
        return made;
    }
    // A one-shot timer due at seconds after the current virtual time.
    void addTimer(double at, std::function<void()> fired) {
        loop->addTimer(RunLoopTimer::create(at, 0.0, [fired = std::move(fired)](RunLoopTimer&) { fired(); }),
                       RunLoop::kDefaultMode);
    }
};

// Each row arranges a fresh bench, runs the default mode with its time-out and
// returnAfterSourceHandled flag, then checks the result, the log and the virtual time used.
TEST_F(RunLoopTest, EachPassRunsBlocksTimersSourcesThenWaitsAndEndsAsItsEdgesSay) {
    struct Case {
        const char* name;
        double timeout;
        bool returnAfterSourceHandled;
        std::function<void(PassBench&)> arrange;
        Result expected;
        std::vector<std::string> expectedLog;
        double expectedElapsed;
    };
    const Case cases[] = {
        // clang-format off
        {"a source that removes itself leaves nothing that could wake the run", 5.0, false,
         [](PassBench& b) {
             // Removing the only source from inside its own perform leaves the mode empty, so the
             // run ends Finished at 0.0 although 5.0 was allowed.
             b.addSource([&b](const std::shared_ptr<RunLoopSource>& s) {
                  b.log.push_back("source");
                  b.loop->removeSource(s, RunLoop::kDefaultMode);
              })->signal();
         },
         Result::Finished, {"source"}, 0.0},
        {"a source that invalidates itself still counts as handled", 5.0, true,
         [](PassBench& b) {
             b.addSource([&b](const std::shared_ptr<RunLoopSource>& s) {
                  b.log.push_back("source");
                  s->invalidate();
              })->signal();
         },
         Result::HandledSource, {"source"}, 0.0},
        {"a timer added during a pass fires in the next pass without waiting", 5.0, false,
         [](PassBench& b) {
             // A timer added while a timer fires, and already due at 0.0, runs in the next pass
             // with no wait.
             b.addTimer(0.0, [&b] {
                 b.log.push_back("first");
                 b.addTimer(0.0, [&b] { b.log.push_back("added"); });
             });
         },
         Result::Finished, {"first", "added"}, 0.0},
        {"a timer added by a block fires at its own time", 5.0, false,
         [](PassBench& b) {
             // The block runs at 0.0 and schedules a timer 1.0 later; the run waits exactly that
             // long, fires it, and finishes on the empty mode.
             b.loop->perform([&b] {
                 b.log.push_back("block");
                 b.addTimer(1.0, [&b] { b.log.push_back("timer"); });
             });
         },
         Result::Finished, {"block", "timer"}, 1.0},
        {"a source a timer signals runs in the same pass and ends the run when asked", 5.0, true,
         [](PassBench& b) {
             auto source = b.addSource([&b](const std::shared_ptr<RunLoopSource>&) { b.log.push_back("source"); });
             // The timer at 0.5 signals the source, which performs in that same pass; with the
             // flag set the run returns HandledSource at 0.5, and the timer at 2.0 never fires.
             b.addTimer(0.5, [&b, source] {
                 b.log.push_back("timer");
                 source->signal();
             });
             b.addTimer(2.0, [&b] { b.log.push_back("later timer"); });
         },
         Result::HandledSource, {"timer", "source"}, 0.5},
        {"blocks and timers are not handled sources", 5.0, true,
         [](PassBench& b) {
             // With the flag set, neither the block nor the timer ends the run early; once both
             // are spent the mode is empty at 0.5 and the run ends Finished.
             b.addTimer(0.5, [&b] { b.log.push_back("timer"); });
             b.loop->perform([&b] { b.log.push_back("block"); });
         },
         Result::Finished, {"block", "timer"}, 0.5},
        {"the time-out reached exactly before a later timer", 1.0, false,
         [](PassBench& b) { b.addTimer(2.0, [&b] { b.log.push_back("timer"); }); }, Result::TimedOut, {}, 1.0},
        {"a handled source wins over a time-out of zero", 0.0, true,
         [](PassBench& b) { b.addSource([&b](const std::shared_ptr<RunLoopSource>&) { b.log.push_back("source"); })->signal(); },
         Result::HandledSource, {"source"}, 0.0},
        {"a signalled source runs within a time-out of zero", 0.0, false,
         [](PassBench& b) { b.addSource([&b](const std::shared_ptr<RunLoopSource>&) { b.log.push_back("source"); })->signal(); },
         Result::TimedOut, {"source"}, 0.0},
        {"a stop from a block ends the run once the rest of its pass ran", 5.0, false,
         [](PassBench& b) {
             // The timer already due in this pass still fires after the stopping block, before the
             // run returns Stopped.
             b.addTimer(0.0, [&b] { b.log.push_back("timer"); });
             b.loop->perform([&b] {
                 b.log.push_back("block");
                 b.loop->stop();
             });
         },
         Result::Stopped, {"block", "timer"}, 0.0},
        {"a source that signals itself runs once a pass, then the run waits out its time", 1.0, false,
         [](PassBench& b) {
             // A signal sent from inside perform is handled on the next pass, not the same one.
             // After the third perform the source stays unsignalled but still in the mode, so the
             // run waits out the full 1.0.
             b.addSource([&b](const std::shared_ptr<RunLoopSource>& s) {
                  b.log.push_back("source");
                  if (b.log.size() < 3) {
                      s->signal();
                  }
              })->signal();
         },
         Result::TimedOut, {"source", "source", "source"}, 1.0},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassBench bench;
        const auto start = bench.clock->now();
        c.arrange(bench);
        const Result result = bench.loop->runInMode(RunLoop::kDefaultMode, c.timeout, c.returnAfterSourceHandled);
        EXPECT_EQ(result, c.expected) << RunLoop::resultName(result);
        EXPECT_EQ(bench.log, c.expectedLog);
        // Exact comparison holds because the virtual clock moves only to deadlines or by the
        // amounts the rows set.
        EXPECT_EQ(std::chrono::duration<double>(bench.clock->now() - start).count(), c.expectedElapsed);
    }
}

// The source signals itself for 40 passes while the pipe is readable from the start. The checks
// require that the descriptor is reported only after the first two log entries and before the
// source's last pass. The descriptor drains its byte, so it is reported once; the source and
// descriptor keep the mode alive until the 1.0 time-out.
TEST_F(RunLoopTest, BusySourceLetsAReadyDescriptorInEveryFewPassesOnly) {
    PassBench b;
    auto descriptor = RunLoopFileDescriptor::create(b.pipe->fds[0], [&b](unsigned) {
        b.log.push_back("descriptor");
        b.pipe->take();
    });
    descriptor->setInterest(RunLoopFileDescriptor::kReadable);
    b.loop->addFileDescriptor(descriptor, RunLoop::kDefaultMode);
    b.pipe->put('x');
    constexpr int kBusyPasses = 40;
    int passes = 0;
    b.addSource([&](const std::shared_ptr<RunLoopSource>& s) {
         b.log.push_back("source");
         if (++passes < kBusyPasses) {
             s->signal();
         }
     })->signal();

    EXPECT_EQ(b.loop->runInMode(RunLoop::kDefaultMode, 1.0), Result::TimedOut);
    // Index of the first "descriptor" entry, counting the "source" entries logged before it.
    const auto at = std::find(b.log.begin(), b.log.end(), "descriptor") - b.log.begin();
    EXPECT_GT(at, 1) << "polled at the first busy pass";
    EXPECT_LT(at, kBusyPasses) << "not polled while the source was busy";
    EXPECT_EQ(std::count(b.log.begin(), b.log.end(), "source"), kBusyPasses);
}

}  // namespace
}  // namespace platform
