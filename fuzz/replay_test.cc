// Replays each saved fuzz corpus (and every fixed crasher) through the same
// check as its fuzz target. A crash, a sanitizer report or a hang fails the
// test as well as a broken invariant.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config_entry_check.h"
#include "entity_codec_check.h"

namespace kelvra {
namespace {

struct Corpus {
  std::string name;  // the folder below the corpus root, as the fuzz target is named
  // What broke for one input; empty when all held.
  std::function<std::string(std::string_view)> check;
  size_t least_inputs;  // fewer means the corpus went missing
};

// Configuration entries have no invariant beyond ending in a value or an error.
std::string loadsConfigEntry(std::string_view data) {
  config::LoadConfigEntry(data);
  return "";
}

class FuzzReplay : public testing::TestWithParam<Corpus> {};

TEST_P(FuzzReplay, EveryInputPasses) {
  const Corpus& corpus = GetParam();
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / corpus.name;
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    EXPECT_EQ(corpus.check(data.str()), "") << entry.path();
    ++replayed;
  }
  EXPECT_GE(replayed, corpus.least_inputs) << "corpus missing at " << dir;
}

INSTANTIATE_TEST_SUITE_P(Corpora, FuzzReplay,
                         testing::Values(Corpus{"entity_codec", entity::CheckCodecInvariants, 11},
                                         Corpus{"config_entry", loadsConfigEntry, 10}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvra
