// Entry: ties the board link and the HTTP server together, then idles.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "version.h"
#include "Web.h"
#include "mqtt.h"
#include "serial.h"

namespace {
void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed peer must give a write error, not end the process
    say("usage: quillgate serialport ipPort webdir");
    printf("version: %d\n", N_CURRENT_VERSION);
    fflush(stdout);

    const char* board = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    if (argc <= 1) say(" /dev/ttyUSB0 used");
    startMqtt(board);  // before the reader's first packet; nothing without QUILLGATE_MQTT
    startPort(board);
    if (argc > 3) rootDir = argv[3];  // before the server starts: no request sees another root
    if (argc > 2) {
        startWeb(argv[2]);
    } else {
        say(" port 8082 used");
        startWeb("8082");
    }
    if (argc <= 3) say(" directory ./w used");
    for (;;) sleep(1);
}
