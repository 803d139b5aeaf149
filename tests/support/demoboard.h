#pragma once
// The board description of the demo's board (boardsim's telemetry), as board.example.toml
// gives it without its comments: a text kind and a binary one.
extern const char kDemoBoardDescription[];
