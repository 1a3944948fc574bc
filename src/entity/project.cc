/*
 * Compares records and recognises secret keys by walking the field tables, so a field that is
 * missing from its table is neither compared nor masked.
 */
#include "entity/project.h"

#include "entity/fields.h"
#include "entity/utf8.h"

namespace kelvra::entity {
namespace {

template <typename T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}

bool sameValue(const std::shared_ptr<const SpmUserSchema>& a,
               const std::shared_ptr<const SpmUserSchema>& b) {
  // A null user equals only another null. Past this line both can be dereferenced, and one shared
  // user is equal without a look at its fields.
  if (a == nullptr || b == nullptr) return a == b;
  return a == b || *a == *b;
}

template <typename Record>
bool sameRecord(const Record& a, const Record& b) {
  return !internal::AnyField(internal::FieldsOf<Record>(), [&](const auto& field) {
    return !sameValue(a.*(field.member), b.*(field.member));
  });
}

}  // namespace

bool internal::IsSecretKey(std::string_view key) {
  FoldedKey folded;
  if (!folded.Fold(key)) return false;
  return AnyField(kUserFields, [&](const auto& field) {
    return field.secret && folded.Matches(field.key);
  });
}

bool SpmUserSchema::operator==(const SpmUserSchema& other) const { return sameRecord(*this, other); }

bool ProjectSchema::operator==(const ProjectSchema& other) const { return sameRecord(*this, other); }

}  // namespace kelvra::entity
