#include "api/projects.h"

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
  // Not a response error of its own: the query's record is found through the cause.
  if (auto st = client.QueryProjectAvailable(ctx, &projects); !st) return base::Error::Wrap("查询项目错误: ", st.error());
  return projects;
}

}  // namespace kelvra::api
