/*
 * Turns files, environment variables and configuration-centre keys into lists of entries, and
 * folds such a list into one exported tree. The New... functions only build closures; reading
 * happens when ReadSource calls them, and again on each further call. ReadSource logs the entries,
 * decodes and merges them in order, resolves protected values and exports. Resolving comes after
 * merging, so a protected value that a later entry overrides is never decrypted and cannot fail
 * the load.
 */
#include "config/source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "config/protect.h"

// POSIX leaves this declaration to the program. It must stand outside the namespace to name the C
// library's variable.
extern char** environ;

namespace kelvra::config {

namespace {

namespace fs = std::filesystem;

// Bound of the one prefix read of the configuration centre at start-up.
constexpr base::Duration kCentreReadTimeout = std::chrono::seconds(30);

base::Unexpected systemError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::Fail(fmt::format("{} {}: {}", op, path, ec.message()));
}

base::Result<KeyValue> readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return systemError("open", path.string(), std::error_code(errno, std::generic_category()));
  std::ostringstream content;
  // An empty file inserts nothing, which marks `content` as failed but not `file`; the entry then
  // has an empty value.
  content << file.rdbuf();
  if (file.bad()) return systemError("read", path.string(), std::error_code(EIO, std::generic_category()));
  const std::string name = path.filename().string();
  return KeyValue{name, std::move(content).str(), FormatOf(name)};
}

base::Result<std::vector<KeyValue>> readDirectory(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A failed open or a failed step ends the loop with `ec` set, and the check after the loop
  // reports it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || it->is_directory(ec)) continue;
    files.push_back(it->path());
  }
  if (ec) return systemError("open", dir.string(), ec);
  // Directory order is unspecified, while merge order decides which entry wins, so the files are
  // sorted. Names compare byte by byte: "10.yaml" comes before "9.yaml", which therefore overrides
  // it.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<KeyValue> entries;
  for (const auto& file : files) {
    auto entry = readFile(file);
    // One unreadable file fails the whole directory; no partial list is returned.
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

base::Result<std::vector<KeyValue>> readEnvironment() {
  std::vector<KeyValue> entries;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    const size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    if (name.empty()) continue;
    // A variable without "=" needs its own case: npos + 1 wraps to 0, and substr would return the
    // name as the value. For "A=b=c" the value is "b=c".
    const std::string_view value = equals == std::string_view::npos ? "" : text.substr(equals + 1);
    entries.push_back({std::string(name), std::string(value), ""});
  }
  return entries;
}

}  // namespace

Source NewFileSource(std::string path) {
  return [path = std::move(path)]() -> base::Result<std::vector<KeyValue>> {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path also sets `ec`, so it is reported as a "stat" failure before anything is
    // opened.
    if (ec) return systemError("stat", path, ec);
    if (fs::is_directory(status)) return readDirectory(path);
    auto entry = readFile(path);
    if (!entry) return entry.error();
    return std::vector<KeyValue>{std::move(*entry)};
  };
}

Source NewEnvSource() { return readEnvironment; }

base::Result<Source> NewEtcdSource(std::shared_ptr<etcd::Client> client, std::string prefix) {
  if (prefix.empty()) return base::Fail("path invalid");
  // The closure shares ownership of the client, which thus lives as long as any copy of the
  // source.
  return Source([client = std::move(client), prefix = std::move(prefix)]() -> base::Result<std::vector<KeyValue>> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCentreReadTimeout);
    auto response = client->GetPrefix(ctx, prefix);
    cancel();
    if (!response) return response.error();
    std::vector<KeyValue> entries;
    for (auto& kv : response->Kvs) {
      // Computed before the key is moved: braces evaluate left to right, so a call placed inside
      // them would read a moved-from key.
      std::string format = FormatOf(kv.Key);
      entries.push_back({std::move(kv.Key), std::move(kv.Value), std::move(format)});
    }
    return entries;
  });
}

base::Result<Tree> ReadSource(const Source& source, std::string_view loadText, std::string_view scanText,
                              ProtectedValues protectedValues) {
  const auto loadFailed = [&](const base::Error& cause) { return base::Fail(base::Error::Wrap(loadText, cause)); };
  auto entries = source();
  if (!entries) return loadFailed(entries.error());
  // A loop of its own, so that all entries are logged even if decoding stops at the first. Values
  // stay out of the log, as they can hold secrets.
  for (const auto& entry : *entries) {
    fmt::print(stderr, "DEBUG msg=config loaded: {} format: {}\n", entry.Key, entry.Format);
  }
  // Starts as a table, so a source without entries yields an empty table rather than null.
  Tree merged = Tree::object();
  for (const auto& entry : *entries) {
    auto tree = DecodeEntry(entry);
    if (!tree) return loadFailed(tree.error());
    MergeOverride(merged, *tree);
  }
  if (protectedValues == ProtectedValues::Resolve) {
    if (auto resolved = DecryptConfig(merged); !resolved) return loadFailed(resolved.error());
  }
  auto exported = Export(merged);
  if (!exported) return base::Fail(base::Error::Wrap(scanText, exported.error()));
  return exported;
}

}  // namespace kelvra::config
