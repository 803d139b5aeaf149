#pragma once
// Whole files as strings, for tests that check what the gateway served or stored, and the
// certificate of a gateway that speaks TLS.
#include <string>

// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or replaces the file at `path` with `data`.
void writeFile(const std::string& path, const std::string& data);
// A self-signed certificate for 127.0.0.1 and its key, made by openssl as `dir`/cert.pem and
// `dir`/key.pem; false when they could not be made.
bool makeCertificate(const std::string& dir);
