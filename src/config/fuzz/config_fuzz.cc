// Fuzz target: any bytes as one configuration entry, through the whole way a
// source entry takes: codec, reader merge, protected values, export, store
// merge and decode into the service record. Every input must end in a value
// or an error, never a crash, a hang or unbounded memory.
//
// The first byte picks the format (yaml, json, xml, or none: a dotted key
// with raw text); the rest is the entry's content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/codec.h"
#include "config/config.h"
#include "config/protect.h"
#include "config/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::config;
  if (size == 0) return 0;
  static const char* const kFormats[] = {"yaml", "json", "xml", ""};
  const std::string format = kFormats[data[0] % 4];
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  // A raw entry puts the content under a dotted key; take the key from the content too.
  const std::string key = format.empty() ? content.substr(0, content.find('=')) : "fuzz." + format;

  auto tree = DecodeEntry({key, std::move(content), format});
  if (!tree) return 0;
  Tree merged = Tree::object();
  MergeOverride(merged, *tree);
  if (!decryptConfig(merged, std::string("0123456789abcdef0123456789abcdef"))) return 0;
  auto exported = Export(merged);
  if (!exported) return 0;
  Store store;
  store.Merge(*exported);
  Config conf;
  (void)store.Decode(conf);
  return 0;
}
