#pragma once
// Board link over one TCP connection to a board server ("A.B.C.D:PORT").
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>

// A send to the board server that finds no room for this long fails: a server that stops
// reading must not hold the writer for ever.
#define LINK_SEND_TIMEOUT_S 10  // seconds

extern int skt;      // the connection; valid once the gates are open
extern sem_t wrsem;  // gate of the writer's sends, closed until connected
extern sem_t rdsem;  // gate of the reader's receives, closed until connected

// Creates both gates closed. Called once before the board-connect thread starts.
void initNetSerial();
// Parses the address text `par`, connects (retrying every 10 s), gives sends the time-out
// LINK_SEND_TIMEOUT_S, prints "Board connected" and opens both gates. Returns only when
// connected; a bad address ends the process.
void startSocket(const void* par);
// Fills `addr` from "A.B.C.D:PORT" and prints it. A bad address or a port that is missing or
// above 65535 ends the process with status 3 ("Wrong address" / "Wrong port").
void parseAdrr(const char* src, sockaddr_in& addr);
// Takes `sem` without waiting: 0 when taken, negative when closed. An invalid or unsupported
// semaphore ends the process (status 1).
int try_sem(sem_t* sem);
// Sends `count` bytes in one call; before the connection reports them all as sent.
// A failed send, one that timed out included, ends the process (status 1).
ssize_t writeSocket(const void* buf, size_t count);
// Receives up to `count` bytes, blocking; 0 before the connection. A failed receive, the
// server's end of stream included, ends the process (status 1).
ssize_t readSocket(void* buf, size_t count);
// The reader's wait: until the connection is made, then returns at once whatever
// `timeoutMs` says. The receive itself blocks for bytes, and time spent in it does not count
// towards a stalled frame, so there is nothing more to wait for here.
void waitSocketReadable(int timeoutMs);
