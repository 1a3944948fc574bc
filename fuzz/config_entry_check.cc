#include "config_entry_check.h"

#include <string>

#include "config/codec.h"
#include "config/config.h"
#include "config/protect_internal.h"
#include "config/store.h"

namespace kelvra::config {

void LoadConfigEntry(std::string_view data) {
  if (data.empty()) return;
  static const char* const kFormats[] = {"yaml", "json", "xml", ""};
  const std::string format = kFormats[static_cast<unsigned char>(data[0]) % 4];
  std::string content(data.substr(1));
  // A raw entry puts the content under a dotted key; the key comes from the content too.
  const std::string key = format.empty() ? content.substr(0, content.find('=')) : "fuzz." + format;

  auto tree = DecodeEntry({key, std::move(content), format});
  if (!tree) return;
  Tree merged = Tree::object();
  MergeOverride(merged, *tree);
  if (!decryptConfig(merged, std::string("0123456789abcdef0123456789abcdef"))) return;
  auto exported = Export(merged);
  if (!exported) return;
  Store store;
  store.Merge(*exported);
  Config conf;
  (void)store.Decode(conf);
}

}  // namespace kelvra::config
