// Decoding of one source entry (a file, a variable, an etcd key) into a tree,
// chosen by the entry's format.
#pragma once

#include <string>

#include "base/error.h"
#include "config/tree.h"

namespace kelvra::config {

// One entry of a source: its key (file name, variable name or etcd key), its
// raw bytes and its format (the key's extension; empty for none).
struct KeyValue {
  std::string Key;
  std::string Value;
  std::string Format;
};

// The entry as a table. "yaml", "json" and "xml" are parsed; an empty format
// puts the whole value, as text, under the key split at "." into nested
// tables; any other format fails with "unsupported key: <key> format: <format>".
// A parse failure names the entry's key and format and where the fault lies,
// never the entry's content. Input nesting deeper than kMaxDepth and YAML
// aliases that expand far beyond the document's size are refused.
base::Result<Tree> DecodeEntry(const KeyValue& kv);

// The format of an entry key: the text after the last "." of its last path
// segment ("/" and "\" separate segments); empty when that segment has no dot.
std::string FormatOf(const std::string& key);

}  // namespace kelvra::config
