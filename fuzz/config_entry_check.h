// One configuration entry of any bytes, the whole way a source entry takes.
#pragma once

#include <string_view>

namespace kelvra::config {

// The first byte of `data` picks the format (yaml, json, xml, or none: a
// dotted key with raw text); the rest is the entry's content. The entry goes
// through the codec, the reader's merge, protected values, export, the store's
// merge and the decode into the service record. Every input must end in a
// value or an error, never a crash, a hang or unbounded memory.
void LoadConfigEntry(std::string_view data);

}  // namespace kelvra::config
