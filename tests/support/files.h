#pragma once
// Whole files as strings, for tests that check what the gateway served or stored.
#include <string>

// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or replaces the file at `path` with `data`.
void writeFile(const std::string& path, const std::string& data);
