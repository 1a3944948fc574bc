// Configuration sources and the layered reader that loads one of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/codec.h"
#include "config/tree.h"
#include "etcd/etcd.h"

namespace kelvra::config {

// Reads every entry of a source, in the source's order.
using Source = std::function<base::Result<std::vector<KeyValue>>()>;

// The file at `path`, or each file of the directory at `path` whose name
// does not begin with "." (subdirectories skipped), in name order. An
// entry's key is the file's name and its format the text after the last ".".
Source NewFileSource(std::string path);

// Every variable of the process environment: key = the name (text before the
// first "="), value = the rest, format empty; variables with an empty name
// are skipped.
Source NewEnvSource();

// Every key of the configuration centre that begins with `prefix`, read
// through `client` in key order: key = the etcd key, format = FormatOf(key),
// value = the stored bytes. An empty prefix fails with "path invalid".
base::Result<Source> NewEtcdSource(std::shared_ptr<etcd::Client> client, std::string prefix);

// What a reader does with "ENC(" and "AES(" values once it has merged its entries.
enum class ProtectedValues {
  Resolve,  // replace them by their plain values (DecryptConfig); this service's own settings
  AsText,   // keep them as written: the platform's shared configuration, whose
            // protected values belong to other services and other keys
};

// A layered reader's Load and Scan in one: reads the source, writes
// "DEBUG msg=config loaded: <key> format: <format>" to standard error for
// each entry, decodes each entry by its format, merges them in order (later
// entries override earlier ones key by key, tables merge), treats protected
// values as `protectedValues` says and exports the result (Export in tree.h).
//
// Load failures (the source, an entry's format or content, a protected value)
// come back wrapped by `loadText`, export failures by `scanText`.
base::Result<Tree> ReadSource(const Source& source, std::string_view loadText, std::string_view scanText,
                              ProtectedValues protectedValues = ProtectedValues::Resolve);

}  // namespace kelvra::config
