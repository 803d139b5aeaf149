#pragma once
// The MQTT bridge's rows of the gateway bench: a broker of its own on loopback (Debian's
// mosquitto), the real quillgate with QUILLGATE_MQTT set, and subscribers that time what
// arrives.
#include <string>
#include <vector>

#include "harness.h"

// Appends the MQTT rows to `table`: the latency from a frame written into the gateway's pty to
// its message at an "rx" subscriber, and ten gateways on ten boardsim boards at boardsim's
// highest telemetry rate into one broker (every packet, in order, and each gateway's CPU).
// `quillgate` and `boardsim` are the executables, `webRoot` any directory they may serve;
// `quick` shortens the runs. Rows say why when the broker cannot be started.
void figuresMqtt(const std::string& quillgate, const std::string& boardsim,
                 const std::string& webRoot, bool quick, std::vector<Row>& table);
