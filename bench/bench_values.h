#pragma once
// The values layer's row of the gateway bench: the decoder alone, in process.
#include <vector>

#include "harness.h"

// Appends "values: decode per packet": decodePacket over the demo's board description for a
// mix of binary and text packets, the median of a few runs of about a million packets, in
// nanoseconds per packet against the bound of 2 µs.
void figureValuesDecode(std::vector<Row>& table);
