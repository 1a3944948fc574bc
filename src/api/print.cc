/*
 * Builds log text by recursion: append picks the form by type at compile time and hands records to
 * appendRecord, which calls append for each printed field.
 */
#include "api/print.h"

#include <fmt/format.h>

#include "config/record.h"

namespace kelvra::api {

namespace {

// Declared ahead because appendRecord calls it before its definition, and the two call each other.
template <typename T>
void append(std::string& out, const T& value);

// "{Name:value ...}" over the described fields, secret ones left out.
template <typename R>
void appendRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  config::ForEachField<R>([&](const auto& field) {
    // Skipping before the separator is written keeps a secret field from leaving a stray space.
    if (field.IsSecret) return;
    if (!first) out += ' ';
    first = false;
    out += field.Name;
    out += ':';
    append(out, record.*field.Member);
  });
  out += '}';
}

template <typename T>
void append(std::string& out, const T& value) {
  if constexpr (config::kIsTextMap<T>) {
    out += "map[";
    bool first = true;
    // The map iterates in key order, so equal maps print the same text.
    for (const auto& [k, v] : value) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      append(out, v);
    }
    out += ']';
  } else if constexpr (config::Record<T>) {
    appendRecord(out, value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out;
  append(out, m);
  return out;
}

std::string FormatSettings(const Config& cfg) {
  std::string out;
  appendRecord(out, cfg);
  return out;
}

}  // namespace kelvra::api
