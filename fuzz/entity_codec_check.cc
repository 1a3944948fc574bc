/*
 * Puts one input through a chain of codec calls: mask the raw bytes, decode, compare with the
 * ID-only reader, encode and decode again, then mask both the input and its encoding. The first
 * check that fails ends the run with its text, so later steps can rely on the earlier results
 * holding values. Input that does not decode passes once the ID-only reader has failed with the
 * same error text.
 */
#include "entity_codec_check.h"

#include <vector>

#include <fmt/format.h>

#include "entity/codec.h"
#include "entity/mask.h"

namespace kelvra::entity {
namespace {

// Declared ahead because the two overloads call each other: a user holds projects, and a project
// may hold a user.
bool secretsMasked(const std::vector<ProjectSchema>& projects);

bool secretMasked(const std::string& secret) { return secret.empty() || secret == "******"; }

bool secretsMasked(const SpmUserSchema& user) {
  return secretMasked(user.Password) && secretMasked(user.Password1) && secretMasked(user.SK) &&
         secretsMasked(user.Projects);
}

bool secretsMasked(const std::vector<ProjectSchema>& projects) {
  // The recursion ends at a null User or an empty list, both of which count as masked.
  for (const auto& p : projects) {
    if (p.User != nullptr && !secretsMasked(*p.User)) return false;
  }
  return true;
}

// Order matters, so IDs a,b against b,a differ. Projects nested under a User are not compared.
bool sameIds(const std::vector<ProjectSchema>& a, const std::vector<ProjectSchema>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID) return false;
  }
  return true;
}

// Masking a decodable value may only turn secret values into "******".
std::string checkMasking(std::string_view what, std::string_view text,
                         const std::vector<ProjectSchema>& projects) {
  auto masked = DecodeProjects(MaskSecrets(text));
  if (!masked) return fmt::format("masked {} does not decode: {}", what, masked.error().text());
  if (!sameIds(*masked, projects)) return fmt::format("masking the {} changed the projects", what);
  if (!secretsMasked(*masked)) return fmt::format("masking the {} left a secret", what);
  return {};
}

// Reading IDs alone succeeds and fails exactly where reading records does.
std::string checkIds(std::string_view data, const base::Result<std::vector<ProjectSchema>>& decoded) {
  auto ids = DecodeProjectIds(data);
  // Must come first: once both agree, a failed `ids` means `decoded` holds an error, and otherwise
  // `*decoded` is valid below.
  if (ids.has_value() != decoded.has_value()) return "reading IDs alone and reading records disagree on success";
  if (!ids) return ids.error().text() == decoded.error().text() ? "" : "reading IDs alone fails with another text";
  std::vector<std::string> want;
  for (const auto& p : *decoded) want.push_back(p.ID);
  return *ids == want ? "" : "reading IDs alone reads other IDs";
}

}  // namespace

std::string CheckCodecInvariants(std::string_view data) {
  MaskSecrets(data);  // any bytes at all

  auto decoded = DecodeProjects(data);
  if (auto broken = checkIds(data, decoded); !broken.empty()) return broken;
  if (!decoded) return {};
  ToString(*decoded);

  auto encoded = EncodeProjects(*decoded);
  if (!encoded) return "decoded records do not encode: " + encoded.error().text();
  auto again = DecodeProjects(*encoded);
  if (!again) return "encoding does not decode: " + again.error().text();
  if (*again != *decoded) return "encoding decodes to other records";

  // Stability is judged between the second and third encodings; a first one with different text is
  // not reported.
  auto reencoded = EncodeProjects(*again);
  if (!reencoded) return "records decoded from an encoding do not encode";
  auto third = DecodeProjects(*reencoded);
  if (!third) return "second encoding does not decode";
  auto stable = EncodeProjects(*third);
  if (!stable || *stable != *reencoded) return "encoding is not stable";

  if (auto broken = checkMasking("input", data, *decoded); !broken.empty()) return broken;
  return checkMasking("encoding", *encoded, *decoded);
}

}  // namespace kelvra::entity
