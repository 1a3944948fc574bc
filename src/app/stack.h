// The call stack of the running thread, for the log entry of a failed request.
#pragma once

#include <string>

namespace kelvra::app {

// One entry per call frame, innermost first, starting `skip` frames above the
// caller: a line "file:line (0xaddress)", then, when the source file can be
// read, a line "\tfunction: source line" ("???" when the line is out of range).
std::string CallStack(int skip);

}  // namespace kelvra::app
