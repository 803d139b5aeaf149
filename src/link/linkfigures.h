#pragma once
// The board link's part of "/status" and "/metrics": its state, the packets, bytes,
// heartbeats and drops on it, and the packet pool's queues.

// Registers the board link's figures provider (figures.h); at start-up.
void registerLinkFigures();
