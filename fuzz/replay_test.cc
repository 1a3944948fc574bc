// Replays the saved fuzz corpus (and every fixed crasher) through the same
// invariant check as the fuzz target.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "entity_codec_check.h"

namespace kelvra::entity {
namespace {

TEST(FuzzReplay, EntityCodecCorpus) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KORVANE_ENTITY_CODEC_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    EXPECT_EQ(CheckCodecInvariants(data.str()), "") << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 10u) << "corpus missing at " << KORVANE_ENTITY_CODEC_CORPUS;
}

}  // namespace
}  // namespace kelvra::entity
