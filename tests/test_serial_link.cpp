// The serial-device transport in process, against a pseudo-terminal playing the board. The
// whole link over it, with its threads, is in test_board_link.cpp.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "gateway.h"
#include "serial.h"

namespace {
// Every case opens its own device; none may find the one of an earlier case open.
class SerialDevice : public ::testing::Test {
  protected:
    void SetUp() override { resetLink(); }
};
}  // namespace

TEST_F(SerialDevice, LineIsSetTo115200EightBitsRaw) {
    PtyBoard board;
    startSerial(board.path().c_str());
    ASSERT_GE(portfile, 0);
    termios t;
    ASSERT_EQ(tcgetattr(portfile, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag, tcflag_t(B115200 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 4);
    EXPECT_EQ(t.c_cc[VTIME], 2);
}

TEST_F(SerialDevice, InputFromBeforeTheStartIsDiscarded) {
    PtyBoard board;
    board.send(makeFrame(3));
    usleep(200000);  // let the terminal layer take the bytes in
    startSerial(board.path().c_str());
    u8 b[64];
    errno = 0;
    EXPECT_EQ(readSerial(b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN) << "nothing waiting: the read returns at once";
}

TEST_F(SerialDevice, BytesPassUnchangedBothWays) {
    PtyBoard board;
    startSerial(board.path().c_str());
    std::vector<u8> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<u8>(i);
    ASSERT_EQ(writeSerial(all.data(), all.size()), 256);
    std::vector<u8> got;
    board.receive(got, 256, 5);
    EXPECT_EQ(got, all);
    board.send(all);
    got.assign(256, 0);
    size_t n = 0;
    const double end = nowSeconds() + 5;
    while (n < 256 && nowSeconds() < end) {
        const ssize_t r = readSerial(got.data() + n, 256 - n);
        if (r > 0) n += static_cast<size_t>(r);
        usleep(1000);
    }
    EXPECT_EQ(got, all);
}

TEST_F(SerialDevice, WithoutADeviceEveryCallFailsAtOnce) {
    ASSERT_LT(portfile, 0);
    u8 b[16] = {};
    errno = 0;
    EXPECT_LT(writeSerial(b, sizeof b), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_LT(readSerial(b, sizeof b), 0);
}

// A device whose output queue is full takes the rest of the frame once it drains.
TEST_F(SerialDevice, FullOutputQueueDelaysTheFrameWithoutCuttingIt) {
    PtyBoard board;
    startSerial(board.path().c_str());
    doWrite = writeSerial;
    doWaitWritable = waitSerialWritable;
    std::vector<u8> filler(4096, 0xAA);
    size_t queued = 0;
    ssize_t n;
    while ((n = writeSerial(filler.data(), filler.size())) > 0) queued += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    pthread_t drainer;
    static std::vector<u8> drained;
    static PtyBoard* b;
    b = &board;
    pthread_create(
        &drainer, nullptr,
        [](void*) -> void* {
            usleep(50000);
            b->receive(drained, SIZE_MAX, 2);
            return nullptr;
        },
        nullptr);
    const std::vector<u8> frame = makeFrame(200, 0x10);
    EXPECT_EQ(writeFrame(frame.data(), static_cast<int>(frame.size()), 2000000), 0);
    pthread_join(drainer, nullptr);
    ASSERT_GE(drained.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), drained.end() - frame.size()));
    EXPECT_EQ(drained.size(), queued + frame.size());
}
