#pragma once
// The one way a thread is started. Every thread of the program is detached, named and ends
// by returning from its body: nobody joins one, so no thread ever waits on another's end.

// Starts a detached thread running `body(arg)`, named `name` (15 bytes at most: what top -H,
// gdb and /proc/PID/task/*/comm show). Returns 0, or the error number pthread_create gave
// (errno is left alone): the caller says what could not start.
int startThread(const char* name, void* (*body)(void*), void* arg);

// startThread for a thread the program cannot run without: prints "thread error: REASON"
// when it cannot start, and returns whether it started.
bool startNeededThread(const char* name, void* (*body)(void*), void* arg);
