/*
 * Supplies the project list from a fixed entry or one remote query. A query failure is folded by
 * its text into a new error, so callers of GetProjects get no ResponseError code or status.
 */
#include "api/projects.h"

#include <fmt/format.h>

namespace kelvra::api {

entity::ProjectSchema DefaultProject() {
  entity::ProjectSchema p;
  p.ID = "default";
  p.Name = "默认项目";
  p.Status = true;
  return p;
}

base::Result<std::vector<entity::ProjectSchema>> GetProjects(const base::Context& ctx, const Client& client,
                                                             bool singleProject) {
  if (singleProject) return std::vector<entity::ProjectSchema>{DefaultProject()};
  std::vector<entity::ProjectSchema> projects;
  if (auto st = client.QueryProjectAvailable(ctx, &projects); !st) {
    return base::Fail(fmt::format("查询项目错误: {}", st.error().text()));
  }
  return projects;
}

}  // namespace kelvra::api
