#pragma once
// The fleet rows of the gateway bench: a hundred gateways, each on a boardsim board of its
// own, into one broker of the bench's own (Debian's mosquitto) on loopback, at a telemetry
// rate a real fleet might have.
#include <string>
#include <vector>

#include "harness.h"

// Appends the fleet rows to `table`: what the boards sent against what one subscriber on
// quillgate/+/rx received and whether each gateway's packets came in order, the busiest
// gateway's CPU, the gateways' resident memory together and the broker's CPU, all over one
// measured period after every gateway is online. `quillgate` and `boardsim` are the
// executables, `webRoot` any directory the gateways may serve; `quick` shortens the period.
// Every process it started is stopped before it returns, whatever went wrong; rows say what
// did when the fleet could not be brought up.
void figuresFleet(const std::string& quillgate, const std::string& boardsim,
                  const std::string& webRoot, bool quick, std::vector<Row>& table);
