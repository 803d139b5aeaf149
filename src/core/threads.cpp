#include "threads.h"

#include <pthread.h>

#include <cstring>

#include "console.h"

int startThread(const char* name, void* (*body)(void*), void* arg) {
    pthread_t t;
    const int rc = pthread_create(&t, nullptr, body, arg);
    if (rc != 0) return rc;
    // Joinable until named: the handle stays valid even if the thread has already ended.
    pthread_setname_np(t, name);
    pthread_detach(t);
    return 0;
}

bool startNeededThread(const char* name, void* (*body)(void*), void* arg) {
    const int rc = startThread(name, body, arg);
    if (rc != 0) consoleLine("thread error: %s", strerror(rc));
    return rc == 0;
}
