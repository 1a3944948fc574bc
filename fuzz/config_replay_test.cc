// Replays the saved configuration-entry corpus: each input must load or fail
// cleanly (a crash, a sanitizer report or a hang fails the test).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config_entry_check.h"

namespace kelvra::config {
namespace {

TEST(FuzzReplay, ConfigEntryCorpus) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KORVANE_CONFIG_ENTRY_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    LoadConfigEntry(data.str());
    ++replayed;
  }
  EXPECT_GE(replayed, 10u) << "corpus missing at " << KORVANE_CONFIG_ENTRY_CORPUS;
}

}  // namespace
}  // namespace kelvra::config
