#pragma once
// Writing everything: the loops over partial writes and interrupted calls, once.
#include <cstddef>

// Writes all `len` bytes at `data` to `fd`, going on after partial writes and EINTR.
// Returns the bytes written: `len`, or fewer after a failure, which errno tells (ENOSPC when
// the descriptor took nothing). Blocks as the descriptor does.
size_t writeAll(int fd, const void* data, size_t len);

// The same with send(2) and `flags`, MSG_NOSIGNAL added: a peer that has gone is a failed
// send, never a signal that ends the program.
size_t sendAll(int fd, const void* data, size_t len, int flags = 0);
