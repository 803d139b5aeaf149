#pragma once
// Release number printed at start-up.
#define N_CURRENT_VERSION (800 + 1111)
