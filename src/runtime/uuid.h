#pragma once

#include <string>

namespace vellumark::runtime {

// A random (version 4) UUID from the system's random source, as 36 lower-case characters:
// "3f2c9a1e-7b4d-4e8a-9c1f-0a2b3c4d5e6f".
std::string new_uuid();

}  // namespace vellumark::runtime
