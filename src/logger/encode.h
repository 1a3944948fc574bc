// The text encodings of log entries: the quoting of key=value text, quoted
// strings with backslash escapes, JSON strings, numbers and the three time forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvra::logger {

using SystemTime = std::chrono::system_clock::time_point;

// True when `s` must be quoted in a text entry: it is empty or holds a blank or
// other space, "=", a double quote, a control or unprintable character, or
// invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// Appends `s` bare, or quoted with AppendQuoted when NeedsQuoting(s).
void AppendTextString(std::string& out, std::string_view s);

// Appends `s` in double quotes with backslash escapes: \a \b \f \n \r \t \v
// \\ \", \xXX for other control bytes and invalid UTF-8, \uXXXX or \UXXXXXXXX
// for other unprintable characters.
void AppendQuoted(std::string& out, std::string_view s);

// Appends `s` as a JSON string. "<", ">" and "&" stay as they are; invalid
// UTF-8 becomes \ufffd; U+2028 and U+2029 are escaped.
void AppendJSONString(std::string& out, std::string_view s);

// The default text form of a float: shortest digits, exponent form below 1e-4
// and from 1e21 on ("1e+21", "1e-05"); "NaN", "+Inf", "-Inf".
void AppendTextFloat(std::string& out, double v);
// A JSON number: shortest digits, exponent form below 1e-6 and from 1e21 on
// ("1e+21", "1e-7"). JSON has no NaN or infinities: those become the strings
// "NaN", "+Inf", "-Inf".
void AppendJSONFloat(std::string& out, double v);

// Local time as "2024-01-02T03:04:05.678+08:00" (milliseconds; "Z" for a zero offset).
std::string FormatTextTime(SystemTime t);
// Local time as "2024-01-02T03:04:05.6789+08:00": up to nine fraction digits,
// trailing zeros and a bare point dropped.
std::string FormatJSONTime(SystemTime t);
// Local time as "2024/01/02 03:04:05".
std::string FormatInitialTime(SystemTime t);

}  // namespace kelvra::logger
