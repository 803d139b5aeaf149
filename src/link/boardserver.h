#pragma once
// Board link over one TCP connection to a board server ("A.B.C.D:PORT").
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "link.h"

// A send to the board server that finds no room for this long fails: a server that stops
// reading must not hold the writer for ever.
#define LINK_SEND_TIMEOUT_S 10  // seconds

// Fills `addr` from "A.B.C.D:PORT" and prints "Address: A.B.C.D Port: N". False, after
// printing "Wrong address" or "Wrong port" on the standard error, for a bad address or a port
// that is missing or above 65535.
bool parseAdrr(const char* src, sockaddr_in& addr);
// Takes `sem` without waiting: 0 when taken, negative when closed or unusable.
int try_sem(sem_t* sem);

// The board server as the link's transport. Before the connection, writes are reported done
// and reads find nothing; once connected, a failed send or receive (the server's end of
// stream included) prints "Socket send error: N" or "Socket recv error: N" and asks the
// program to end with status 1, for the service manager to restart it.
class BoardServer : public Transport {
  public:
    // Sends `count` bytes in one call; before the connection reports them all as sent.
    ssize_t write(const void* buf, size_t count) override;
    // Receives what waits, without blocking; 0 before the connection or when nothing waits.
    ssize_t read(void* buf, size_t count) override;
    // Sends block within their own time-out: nothing to wait for here.
    void waitWritable(int) override {}
    // Until the connection is made, then until bytes, the end of the stream or a failure
    // wait, at most `timeoutMs` (negative: without limit): the stall rule of a frame cut
    // short holds as over the serial device.
    void waitReadable(int timeoutMs) override;
    // Connected, and no send or receive has failed.
    bool up() override { return connected.load(); }

    // Parses `address` (it must live for the whole run) and creates both gates closed.
    bool configure(const char* address);
    // Connects, retrying every 10 s, gives sends the time-out LINK_SEND_TIMEOUT_S, prints
    // "Board connected" and opens both gates. Returns once connected; false when no socket
    // can be made (the program ends).
    bool connectToServer();

    std::atomic<bool> connected{false};
    int skt = -1;  // the connection; valid once the gates are open
    sem_t wrsem;   // gate of the writer's sends, closed until connected
    sem_t rdsem;   // gate of the reader's receives, closed until connected

  private:
    const char* text = nullptr;
    sockaddr_in addr{};
};
extern BoardServer& boardServer;

// Thread body of the board-server form: connects, then returns.
void* boardServerThread(void*);
