#pragma once
// Shared set-up of the fuzz targets: the pool, a stand-in for the board link that keeps one
// packet waiting for long polls and drains what is sent, and an Http connection fed in pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "Http.h"

// Fills the pool and starts the stand-in board once per process; the board link counts as up.
void fuzzInit();
// Stops the stand-in board and returns every buffer it moved to the free queue, so the
// caller can check that the pool is whole.
int pauseBoardAndCountPool();
void resumeBoard();
// A web root in a fresh temporary directory with a few files and directories.
const std::string& fuzzRoot();

// An Http connection whose answers go to /dev/null, fed like its reader thread would.
class FuzzConnection : public Http {
  public:
    FuzzConnection();
    ~FuzzConnection() override;
    // Appends up to the room left in inBuf and runs process(); false when the buffer is full
    // (a real connection would then be closed).
    bool feed(const u8* data, size_t len);
    // Ends the connection as the reader thread does when the peer goes, and opens a fresh one.
    void reset();
    using Http::files;
    using Http::inLen;
    using Http::request;
};

// Ends the connection as its reader thread would, then aborts unless every buffer of the pool
// is back.
void endAndCheckPool(FuzzConnection& conn);
// Feeds `data` into `conn` in pieces whose sizes the fuzzer chooses.
void feedInPieces(FuzzConnection& conn, FuzzedDataProvider& in);
