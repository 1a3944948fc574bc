/*
 * Builds the whole line of an entry in a string and passes it to the output in one write. The
 * three forms put time, level and message first, then the attached fields, then the entry's own,
 * and keep duplicate keys. Handle formats before taking the lock, so threads wait for one another
 * only while writing.
 */
#include "logger/handler.h"

namespace kelvra::logger {

namespace {

void appendTextFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    // A leading separator suffices because the message part precedes the fields; an empty list
    // adds nothing.
    out += ' ';
    AppendTextString(out, f.key);
    out += '=';
    f.value.AppendText(out);
  }
}

void appendJSONFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    out += ',';
    AppendJSONString(out, f.key);
    out += ':';
    f.value.AppendJSON(out);
  }
}

std::string textEntry(const Record& r) {
  std::string out = "time=";
  out += FormatTextTime(r.time);
  out += " level=";
  out += LevelWord(r.level);
  out += " msg=";
  AppendTextString(out, r.message);
  appendTextFields(out, r.attached);
  appendTextFields(out, r.extra);
  out += '\n';
  return out;
}

std::string jsonEntry(const Record& r) {
  std::string out = "{\"time\":";
  AppendJSONString(out, FormatJSONTime(r.time));
  out += ",\"level\":";
  AppendJSONString(out, LevelWord(r.level));
  out += ",\"msg\":";
  AppendJSONString(out, r.message);
  appendJSONFields(out, r.attached);
  appendJSONFields(out, r.extra);
  out += "}\n";
  return out;
}

// The message stays bare in this form; only fields are quoted.
std::string initialEntry(const Record& r) {
  std::string out = FormatInitialTime(r.time);
  out += ' ';
  out += LevelWord(r.level);
  out += ' ';
  out += r.message;
  appendTextFields(out, r.attached);
  appendTextFields(out, r.extra);
  out += '\n';
  return out;
}

}  // namespace

std::string FormatEntry(Format format, const Record& r) {
  switch (format) {
    case Format::kJSON:
      return jsonEntry(r);
    case Format::kInitial:
      return initialEntry(r);
    case Format::kText:
      break;
  }
  // Reached for kText and for a value outside the enum, so text is also the fallback.
  return textEntry(r);
}

void Handler::Handle(const Record& r) const {
  const std::string entry = FormatEntry(format_, r);
  base::MutexLock lock(mu_);
  out_->Write(entry);
}

}  // namespace kelvra::logger
