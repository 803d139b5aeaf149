/*
 * Defines one TOML text as a raw string, whose quotes and line ends need no escapes.
 */
#include "demoboard.h"

// The header's extern declaration makes this visible to other files; const alone would keep it
// local.
const char kDemoBoardDescription[] = R"([[packet]]
from = "01.01.74.01"
format = "text"
[[packet.field]]
name = "up"
unit = "s"

[[packet]]
from = "01.02.10.05"
match = "a5"
[[packet.field]]
name = "temperature"
offset = 1
type = "i16le"
scale = 0.01
unit = "°C"
[[packet.field]]
name = "voltage"
offset = 3
type = "u16le"
scale = 0.001
unit = "V"
[[packet.field]]
name = "counter"
offset = 5
type = "u32le"
)";
