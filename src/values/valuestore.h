#pragma once
// The values layer's own parts that its files share: the store the values thread files
// into, its counts, and the figures it registers.
#include <atomic>

#include "values.h"

struct ValueCounts {
    std::atomic<unsigned long long> decoded{0};     // packets that matched a kind
    std::atomic<unsigned long long> dropped{0};     // packets lost for a full queue
    std::atomic<unsigned long long> unfiled{0};     // values not kept: VALUES_FIELDS_MAX reached
};
extern ValueCounts valueCounts;

// Files every value of `m` as its field's last value and in its history (values thread).
void fileValues(const ValuesMessage& m);
// Forgets every field (a new description).
void clearValues();
// Registers "values" in /status and the board's values in /metrics.
void registerValueFigures();
