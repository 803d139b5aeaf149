// Entry: ties the board link, the HTTP server and the fan-out together, then waits for the
// end; the only place that ends the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Web.h"
#include "console.h"
#include "lifecycle.h"
#include "mqtt.h"
#include "push.h"
#include "serial.h"
#include "version.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed peer must give a write error, not end the process
    consoleLine("usage: quillgate serialport ipPort webdir");
    consoleLine("version: %d", N_CURRENT_VERSION);

    const char* board = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    if (argc <= 1) consoleLine(" /dev/ttyUSB0 used");
    // The sinks first: every packet the reader takes from its first one on reaches them.
    startLiveView();
    int status = startMqtt(board);  // nothing without QUILLGATE_MQTT
    if (status == 0) status = startPort(board);
    if (status != 0) exit(status);
    if (argc > 3) rootDir = argv[3];  // before the server starts: no request sees another root
    if (argc <= 2) consoleLine(" port 8082 used");
    if (!startWeb(argc > 2 ? argv[2] : "8082")) exit(1);
    if (argc <= 3) consoleLine(" directory ./w used");
    exit(waitForExit());
}
