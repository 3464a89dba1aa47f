#include "platform/cfnetwork/BoundStreamPair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace {

using namespace platform::cfnetwork;
using platform::RunLoop;

long writeText(WriteStream& w, const std::string& s) {
    return w.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string readText(ReadStream& r, size_t n) {
    std::string out(n, '\0');
    long got = r.read(reinterpret_cast<uint8_t*>(out.data()), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

TEST(BoundStreamPairTest, WritesTakeNoMoreThanTheBufferHolds) {
    struct Case {
        const char* name;
        size_t capacity;
        size_t write;
        long taken;
    };
    const Case cases[] = {
        {"smaller than the buffer", 16, 5, 5},
        {"exactly the buffer", 16, 16, 16},
        {"one over", 16, 17, 16},
        {"one-byte buffer", 1, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = BoundStreamPair::create(c.capacity);
        ASSERT_TRUE(pair.writeStream->open());
        ASSERT_TRUE(pair.readStream->open());
        std::string data(c.write, 'x');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(writeText(*pair.writeStream, data), c.taken);
        EXPECT_EQ(pair.writeStream->canAcceptBytes(), static_cast<size_t>(c.taken) < c.capacity);
        EXPECT_TRUE(pair.readStream->hasBytesAvailable());
        EXPECT_EQ(readText(*pair.readStream, 100), data.substr(0, static_cast<size_t>(c.taken)));
        EXPECT_TRUE(pair.writeStream->canAcceptBytes());
    }
}

TEST(BoundStreamPairTest, ClosingTheWriteEndIsTheEndForTheReader) {
    auto pair = BoundStreamPair::create(8);
    pair.writeStream->open();
    pair.readStream->open();
    EXPECT_EQ(writeText(*pair.writeStream, "abc"), 3);
    pair.writeStream->close();
    EXPECT_EQ(pair.writeStream->status(), StreamStatus::Closed);
    EXPECT_EQ(readText(*pair.readStream, 2), "ab");
    EXPECT_EQ(readText(*pair.readStream, 2), "c");
    uint8_t byte;
    EXPECT_EQ(pair.readStream->read(&byte, 1), 0);
    EXPECT_EQ(pair.readStream->status(), StreamStatus::AtEnd);
}

TEST(BoundStreamPairTest, ClosingTheReadEndBreaksTheWriter) {
    auto pair = BoundStreamPair::create(8);
    pair.writeStream->open();
    pair.readStream->open();
    pair.readStream->close();
    EXPECT_FALSE(pair.writeStream->canAcceptBytes());
    EXPECT_EQ(writeText(*pair.writeStream, "abc"), -1);
    ASSERT_TRUE(pair.writeStream->copyError().has_value());
    EXPECT_EQ(pair.writeStream->copyError()->domain(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(pair.writeStream->copyError()->code(), 32);
}

TEST(BoundStreamPairTest, EventsFollowRoomAndDataOnTheRunLoop) {
    RunLoop& loop = RunLoop::current();
    auto pair = BoundStreamPair::create(4);
    std::vector<std::string> log;
    std::string received;
    const std::string message = "0123456789";
    size_t sent = 0;
    pair.writeStream->setClient(kStreamEventOpenCompleted | kStreamEventCanAcceptBytes, [&](WriteStream& w,
                                                                                            StreamEvent e) {
        log.push_back(e == kStreamEventOpenCompleted ? "w-open" : "w-room");
        if (e != kStreamEventCanAcceptBytes) return;
        if (sent == message.size()) {
            w.close();
            return;
        }
        long n = w.write(reinterpret_cast<const uint8_t*>(message.data()) + sent, message.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    });
    pair.readStream->setClient(kStreamEventOpenCompleted | kStreamEventHasBytesAvailable | kStreamEventEndEncountered,
                               [&](ReadStream& r, StreamEvent e) {
                                   if (e == kStreamEventOpenCompleted) log.push_back("r-open");
                                   if (e == kStreamEventHasBytesAvailable) received += readText(r, 3);
                                   if (e == kStreamEventEndEncountered) {
                                       log.push_back("r-end");
                                       loop.stop();
                                   }
                               });
    pair.writeStream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    pair.readStream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    ASSERT_TRUE(pair.writeStream->open());
    ASSERT_TRUE(pair.readStream->open());
    EXPECT_FALSE(pair.writeStream->open());  // only once
    EXPECT_EQ(loop.runInMode(RunLoop::kDefaultMode, 5.0), RunLoop::RunResult::Stopped);
    EXPECT_EQ(received, message);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "w-open");
    EXPECT_EQ(log.back(), "r-end");
    // The writer is offered room more than once: the buffer holds four bytes of ten.
    EXPECT_GE(std::count(log.begin(), log.end(), "w-room"), 3);
    pair.readStream->close();
}

TEST(BoundStreamPairTest, NoEventAfterClose) {
    RunLoop& loop = RunLoop::current();
    auto pair = BoundStreamPair::create(4);
    int events = 0;
    pair.readStream->setClient(kStreamEventOpenCompleted | kStreamEventHasBytesAvailable,
                               [&](ReadStream&, StreamEvent) { ++events; });
    pair.readStream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    pair.readStream->open();
    pair.writeStream->open();
    writeText(*pair.writeStream, "ab");
    pair.readStream->close();
    loop.runInMode(RunLoop::kDefaultMode, 0.05);
    EXPECT_EQ(events, 0);
}

}  // namespace
