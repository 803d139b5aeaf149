/*
 * Defines the one set of counters the whole program shares.
 */
#include "stats.h"

Stats stats;
