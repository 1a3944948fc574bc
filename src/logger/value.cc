/*
 * Turns the variant inside a Value into text or JSON by visiting it with one lambda per
 * alternative. Text gives the bare text, AppendText passes text through the quoting helper, and
 * AppendJSON writes straight to the output. The visitor must cover every alternative of the
 * variant, or the code does not compile.
 */
#include "logger/value.h"

#include <fmt/format.h>

#include <iterator>

#include "base/duration.h"
#include "logger/encode.h"

namespace kelvra::logger {

namespace {
// Joins the call operators of several lambdas into one overload set, so std::visit picks the one
// for the held type.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string Value::Text() const {
  // std::visit needs one result type, so the bool lambda names std::string instead of returning
  // const char*.
  return std::visit(Overloaded{
                        [](bool v) -> std::string { return v ? "true" : "false"; },
                        [](int64_t v) { return fmt::format("{}", v); },
                        [](uint64_t v) { return fmt::format("{}", v); },
                        [](double v) {
                          std::string out;
                          AppendTextFloat(out, v);
                          return out;
                        },
                        [](const std::string& v) { return v; },
                        [](std::chrono::nanoseconds v) { return base::FormatDuration(v); },
                        [](const AnyValue& v) { return v.text; },
                    },
                    v_);
}

void Value::AppendText(std::string& out) const {
  // A held string is passed on directly, without the copy Text() would make.
  if (const auto* s = std::get_if<std::string>(&v_)) return AppendTextString(out, *s);
  AppendTextString(out, Text());
}

void Value::AppendJSON(std::string& out) const {
  std::visit(Overloaded{
                 [&](bool v) { out += v ? "true" : "false"; },
                 [&](int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](double v) { AppendJSONFloat(out, v); },
                 [&](const std::string& v) { AppendJSONString(out, v); },
                 [&](std::chrono::nanoseconds v) {
                   // 1.5 s is written as 1500000000 here, not as its text form.
                   fmt::format_to(std::back_inserter(out), "{}", v.count());
                 },
                 [&](const AnyValue& v) {
                   if (v.json.empty()) return AppendJSONString(out, v.text);
                   out += v.json;
                 },
             },
             v_);
}

}  // namespace kelvra::logger
