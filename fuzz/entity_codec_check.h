// The invariants of the assignment-value codec on one arbitrary input,
// shared by the libFuzzer target and the test that replays its corpus.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::entity {

// Runs the codec and the secret masking on `data` and checks that:
//   - masking never crashes, whatever the bytes;
//   - a value that decodes encodes, and its encoding decodes to equal records
//     and is stable from then on (normal form);
//   - masking a value that decodes (or its encoding) leaves a value that
//     decodes to the same projects, with every user secret "******" or empty.
// Returns an empty string when all hold, otherwise what broke.
std::string CheckCodecInvariants(std::string_view data);

}  // namespace kelvra::entity
