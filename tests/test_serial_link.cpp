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
#include "link.h"

namespace {
// Every case opens its own device; none may find the one of an earlier case open.
class SerialDeviceLink : public ::testing::Test {
  protected:
    void SetUp() override { resetLink(); }
};
}  // namespace

TEST_F(SerialDeviceLink, LineIsSetTo115200EightBitsRaw) {
    PtyBoard board;
    serialDevice.start(board.path().c_str());
    ASSERT_GE(serialDevice.portfile, 0);
    termios t;
    ASSERT_EQ(tcgetattr(serialDevice.portfile, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    // The whole field is compared, so parity, a second stop bit or hardware flow control left on
    // would fail here too.
    EXPECT_EQ(t.c_cflag, tcflag_t(B115200 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 4);
    EXPECT_EQ(t.c_cc[VTIME], 2);
}

TEST_F(SerialDeviceLink, InputFromBeforeTheStartIsDiscarded) {
    PtyBoard board;
    board.send(makeFrame(3));
    usleep(200000);  // let the terminal layer take the bytes in
    serialDevice.start(board.path().c_str());
    u8 b[64];
    errno = 0;
    // Had the frame survived the start, this read would return its bytes as a positive count.
    // errno is cleared before it so that EAGAIN can only come from this call.
    EXPECT_EQ(serialDevice.read(b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN) << "nothing waiting: the read returns at once";
}

TEST_F(SerialDeviceLink, BytesPassUnchangedBothWays) {
    PtyBoard board;
    serialDevice.start(board.path().c_str());
    std::vector<u8> all(256);
    // Each byte value occurs once, among them 0x0D, 0x11 and 0x13, which a line that is not raw
    // may translate or take as flow control.
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<u8>(i);
    ASSERT_EQ(serialDevice.write(all.data(), all.size()), 256);
    std::vector<u8> got;
    board.receive(got, 256, 5);
    EXPECT_EQ(got, all);
    board.send(all);
    got.assign(256, 0);
    size_t n = 0;
    const double end = nowSeconds() + 5;
    // The read does not block, so -1 only means that nothing has arrived yet. What does arrive may
    // come in pieces and is appended at n until all 256 bytes are there or the time is up.
    while (n < 256 && nowSeconds() < end) {
        const ssize_t r = serialDevice.read(got.data() + n, 256 - n);
        if (r > 0) n += static_cast<size_t>(r);
        usleep(1000);
    }
    EXPECT_EQ(got, all);
}

TEST_F(SerialDeviceLink, WithoutADeviceEveryCallFailsAtOnce) {
    ASSERT_LT(serialDevice.portfile, 0);
    u8 b[16] = {};
    errno = 0;
    EXPECT_LT(serialDevice.write(b, sizeof b), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_LT(serialDevice.read(b, sizeof b), 0);
}

// A device whose output queue is full takes the rest of the frame once it drains.
TEST_F(SerialDeviceLink, FullOutputQueueDelaysTheFrameWithoutCuttingIt) {
    PtyBoard board;
    serialDevice.start(board.path().c_str());
    boardLink.transport = &serialDevice;
    std::vector<u8> filler(4096, 0xAA);
    size_t queued = 0;
    ssize_t n;
    // Nobody reads the board's end yet, so the writes end with EAGAIN once the queue is full. The
    // last one accepted may be partial, hence the sum of the returned counts.
    while ((n = serialDevice.write(filler.data(), filler.size())) > 0)
        queued += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    pthread_t drainer;
    // pthread_create takes a plain function pointer, so the lambda cannot capture. It reaches the
    // buffer and the board through statics, which must be set before the thread starts.
    static std::vector<u8> drained;
    static PtyBoard* b;
    b = &board;
    pthread_create(
        &drainer, nullptr,
        [](void*) -> void* {
            // The pause lets writeFrame meet the full queue before draining begins.
            usleep(50000);
            b->receive(drained, SIZE_MAX, 2);
            return nullptr;
        },
        nullptr);
    const std::vector<u8> frame = makeFrame(200, 0x10);
    EXPECT_EQ(writeFrame(frame.data(), static_cast<int>(frame.size()), 2000000), 0);
    // The thread fills drained and uses the local board, so it must have ended before either is
    // examined or destroyed.
    pthread_join(drainer, nullptr);
    ASSERT_GE(drained.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), drained.end() - frame.size()));
    // Filler plus frame, exactly: a larger sum would mean that part of the frame was sent twice, a
    // smaller one that bytes were lost.
    EXPECT_EQ(drained.size(), queued + frame.size());
}
