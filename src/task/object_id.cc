/*
 * Builds instance ids from the clock, random bytes drawn once per process and an atomic counter.
 * NewObjectId collects the three parts; FormatObjectId lays them out as 12 bytes and spells them
 * in hex.
 */
#include "task/object_id.h"

#include <atomic>
#include <chrono>
#include <random>

namespace kelvra::task {

namespace {

struct ProcessPart {
  uint8_t bytes[5];
  uint32_t firstCounter;
};

// Initialising a function-local static is thread-safe, so concurrent first callers get the same
// bytes.
const ProcessPart& processPart() {
  static const ProcessPart part = [] {
    std::random_device rd;
    ProcessPart p{};
    for (auto& b : p.bytes) b = static_cast<uint8_t>(rd());
    p.firstCounter = rd();
    return p;
  }();
  return part;
}

}  // namespace

std::string FormatObjectId(uint32_t seconds, const uint8_t (&processBytes)[5], uint32_t counter) {
  uint8_t raw[12] = {
      static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 8),
      static_cast<uint8_t>(seconds),       processBytes[0],                     processBytes[1],
      processBytes[2],                     processBytes[3],                     processBytes[4],
      static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 8),  static_cast<uint8_t>(counter),
  };
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string NewObjectId() {
  // The counter wraps at 2^32, a multiple of 2^24, so its low three bytes step from ffffff to
  // 000000 without a jump.
  static std::atomic<uint32_t> counter{processPart().firstCounter};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return FormatObjectId(static_cast<uint32_t>(seconds), processPart().bytes, counter.fetch_add(1));
}

}  // namespace kelvra::task
