// The assignment value: the JSON array of project records that is the value
// of an instance's registry key, read by every platform service.
//
// Reading is lenient where the platform is (keys match regardless of letter
// case, unknown keys are ignored, invalid UTF-8 is replaced by U+FFFD, null
// reads as empty) and strict about the rest: the value must be JSON, an array
// (or null), and every known field must have its own JSON type. Writing always
// produces the normal form: no white space, keys in field order, empty fields
// left out, translated properties in ascending key order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "entity/project.h"

namespace kelvra::entity {

// Reads an assignment value. "null" reads as an empty list; a null element
// reads as a record with every field empty; records with an empty ID are kept
// (dropping them is the scheduler's business). Fails on empty input, on text
// that is not JSON, on anything but an array at the top, and on a value of the
// wrong JSON type for any field anywhere; the error text says what and where
// but never quotes the value's text, which may hold secrets.
base::Result<std::vector<ProjectSchema>> DecodeProjects(std::string_view raw);

// The IDs of the records DecodeProjects reads from `raw`, one per record (an
// empty one for a record without), with the same failures and error texts:
// every record is checked as strictly, but nothing else of it is kept.
base::Result<std::vector<std::string>> DecodeProjectIds(std::string_view raw);

// Writes an assignment value in normal form; an empty list is "[]". Fails only
// on a translated property that has no JSON form (NaN or an infinity).
base::Result<std::string> EncodeProjects(const std::vector<ProjectSchema>& projects);

}  // namespace kelvra::entity
