#pragma once
// The fan-out's parts of "/status" and "/metrics": the live view's subscribers and drops,
// and the MQTT bridge's state and drops.

// Registers the live view's figures provider (figures.h); at start-up.
void registerLiveFigures();
// Registers the bridge's figures provider, whether the bridge is on or not; at start-up.
void registerBridgeFigures();
