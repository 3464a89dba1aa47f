#include "vesk/apple/SeekableInputStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "vesk/xplat/StringSource.h"

namespace {

// Stands in for the session-stack request: serves its body source the way the request does.
class BodyRequest : public SeekableInputStream::BodyRequest {
public:
    explicit BodyRequest(const std::string& body) : source_(std::make_unique<vesk::StringSource>(body, "text/plain")) {}
    // Returns whatever count getData leaves in got, which starts at 0, so a drained or failed read
    // reports 0.
    int64_t writeSourceToStream(uint8_t* buffer, uint64_t maxLength) override {
        uint64_t got = 0;
        source_->getData(buffer, maxLength, got);
        return static_cast<int64_t>(got);
    }
    vesk::DataSource* getSourcePointer() override { return source_.get(); }
    // getSourcePointer then returns null while the request itself lives on, which the last test
    // relies on.
    void dropSource() { source_.reset(); }

private:
    std::unique_ptr<vesk::DataSource> source_;
};

TEST(SeekableInputStreamTest, ReadsTheRequestBodyUntilItsEnd) {
    auto request = std::make_shared<BodyRequest>("0123456789");
    SeekableInputStream stream(request);
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusNotOpen);
    stream.open();
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusOpen);
    uint8_t* inner = nullptr;
    uint64_t innerLength = 0;
    EXPECT_FALSE(stream.getBuffer(&inner, &innerLength));

    std::string read;
    uint8_t buffer[4];
    // With a 4-byte buffer the 10 bytes come as 4, 4 and 2, and the status turns kStatusAtEnd only
    // after the last block.
    while (stream.hasBytesAvailable()) {
        int64_t n = stream.read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        read.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        if (stream.hasBytesAvailable()) {
            EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusOpen);
        }
    }
    EXPECT_EQ(read, "0123456789");
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusAtEnd);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
}

TEST(SeekableInputStreamTest, AClosedStreamStaysClosed) {
    auto request = std::make_shared<BodyRequest>("abc");
    SeekableInputStream stream(request);
    stream.open();
    stream.close();
    EXPECT_TRUE(stream.hasBytesAvailable());
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusClosed);
    uint8_t buffer[8];
    // Closing does not stop reads: all 3 bytes still arrive.
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 3);
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusClosed);
}

TEST(SeekableInputStreamTest, WithoutItsRequestOrSourceTheStreamHasNothing) {
    auto request = std::make_shared<BodyRequest>("abc");
    SeekableInputStream stream(request);
    stream.open();
    request->dropSource();
    EXPECT_FALSE(stream.hasBytesAvailable());
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusOpen);
    // Once the test's last shared pointer to the request is released, read must return 0.
    request.reset();
    uint8_t buffer[8];
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(stream.hasBytesAvailable());
    // The last status is kept.
    EXPECT_EQ(stream.streamStatus(), SeekableInputStream::kStatusOpen);
    int delegate = 0;
    // The delegate is an opaque pointer, and the same address must come back.
    stream.setDelegate(&delegate);
    EXPECT_EQ(stream.delegate(), &delegate);
}

}  // namespace
