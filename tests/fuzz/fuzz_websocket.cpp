// The WebSocket frame reader: after a real handshake, arbitrary frame bytes in arbitrary
// pieces cause no crash or undefined behaviour, and no packet buffer is lost once the
// connection ends.
#include <cstdlib>
#include <string>

#include "harness.h"
#include "link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInit();
    static FuzzConnection* conn = new FuzzConnection();
    static const std::string head =
        "GET /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    conn->feed(reinterpret_cast<const u8*>(head.data()), head.size());
    FuzzedDataProvider in(data, size);
    feedInPieces(*conn, in);
    endAndCheckPool(*conn);
    return 0;
}
