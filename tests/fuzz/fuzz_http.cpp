// The request reader and dispatcher fed arbitrary bytes in arbitrary pieces: no crash, no
// undefined behaviour, and no packet buffer lost once the connection ends.
#include <cstdlib>

#include "harness.h"
#include "link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInit();
    static FuzzConnection* conn = new FuzzConnection();
    FuzzedDataProvider in(data, size);
    feedInPieces(*conn, in);
    endAndCheckPool(*conn);
    return 0;
}
