// The platform's list of projects in either deployment mode.
#pragma once

#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "entity/project.h"

namespace kelvra::api {

// The one built-in project of a single-project deployment.
entity::ProjectSchema DefaultProject();

// Single-project mode: the built-in project, without a remote call.
// Multi-project mode: the projects the project service reports as available;
// a failure is "查询项目错误: <query error>".
base::Result<std::vector<entity::ProjectSchema>> GetProjects(const base::Context& ctx, const Client& client,
                                                             bool singleProject);

}  // namespace kelvra::api
