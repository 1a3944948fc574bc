// libFuzzer target for the assignment-value codec and the secret masking.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "entity_codec_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken =
      kelvra::entity::CheckCodecInvariants({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "entity codec invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
