// Instance ids: BSON ObjectIds in their 24-digit hex form.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra::task {

// A new ObjectId: 4 bytes of Unix time in seconds, 5 random bytes fixed for
// the process and a 3-byte counter that starts at a random value, all
// big-endian, written as 24 lower-case hex digits. Thread-safe.
std::string NewObjectId();

// The same form for the given parts (the counter's low 24 bits are used).
std::string FormatObjectId(uint32_t seconds, const uint8_t (&processBytes)[5], uint32_t counter);

}  // namespace kelvra::task
