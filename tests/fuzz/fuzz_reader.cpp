// The board reader's resynchronisation and frame assembly fed an arbitrary byte stream in
// arbitrary pieces and at arbitrary times: every packet it delivers is a run of bytes that
// arrived in that order, starting with the sync byte, and no buffer is lost.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "link.h"

namespace {
FuzzedDataProvider* in;
std::string stream;  // every byte handed to the reader, in order
timespec clockNow;

void advance(long us) {
    long long ns = clockNow.tv_nsec + us * 1000LL;
    clockNow.tv_sec += static_cast<time_t>(ns / 1000000000);
    clockNow.tv_nsec = static_cast<long>(ns % 1000000000);
}

timespec fakeClock() { return clockNow; }

ssize_t fakeRead(void* buf, size_t count) {
    if (in->remaining_bytes() == 0) return 0;
    const size_t n = in->ConsumeIntegralInRange<size_t>(0, count);
    const std::string piece = in->ConsumeBytesAsString(n);
    memcpy(buf, piece.data(), piece.size());
    stream += piece;
    return static_cast<ssize_t>(piece.size());
}

// The board as the fuzzer plays it: reads hand out the input in pieces, writes go nowhere,
// and nothing waits.
class FuzzedBoard : public Transport {
  public:
    ssize_t write(const void*, size_t count) override { return static_cast<ssize_t>(count); }
    ssize_t read(void* buf, size_t count) override { return fakeRead(buf, count); }
    void waitWritable(int) override {}
    void waitReadable(int) override {}
    bool up() override { return true; }
};
FuzzedBoard board;

void takeDelivered() {
    for (BufHeader* b; (b = pool.fromBoardQueue.getBuf()) != nullptr;) {
        const std::string frame(reinterpret_cast<const char*>(PACKET_FRAME_8(b)),
                                frameSize(b->length));
        if (frame[0] != 0x55 || b->length == 0 || stream.find(frame) == std::string::npos) abort();
        pool.freeQueue.putBuf(b);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = false;
    if (!init) {
        init = true;
        crc32_init();
        pool.fill();
        boardLink.transport = &board;
    }
    FuzzedDataProvider provider(data, size);
    in = &provider;
    stream.clear();
    ReaderState st{};
    st.now = fakeClock;
    clockNow = {1000, 0};
    st.tpR = clockNow;
    for (int turn = 0; turn < 2000 && (provider.remaining_bytes() > 0 || turn < 8); ++turn) {
        advance(provider.ConsumeIntegralInRange<long>(50, 6000));
        readerTurn(st);
        takeDelivered();
    }
    pool.putBack(st.rcvng);
    st.rcvng = nullptr;
    if (pool.freeQueue.qty != BUF_QTY) abort();
    return 0;
}
