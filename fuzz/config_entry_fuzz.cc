// libFuzzer target for configuration entries: codecs, protected values and decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config_entry_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvra::config::LoadConfigEntry({reinterpret_cast<const char*>(data), size});
  return 0;
}
