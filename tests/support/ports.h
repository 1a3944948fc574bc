// Loopback ports for the servers tests start.
#pragma once

namespace kelvra::testsupport {

// A loopback port that was free a moment ago (bound once, then released), or
// 0 when none could be had. Another process may take it before the caller
// binds it.
int FreePort();

}  // namespace kelvra::testsupport
