// Who holds what among one service type's instances, against the platform's
// project list: shared by the pass metrics and the operator's status report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::schedule {

struct Holdings {
  std::vector<std::string> unheld;      // platform IDs no instance holds, each once, in platform order
  std::vector<std::string> duplicated;  // IDs held by more than one instance, in the order first held
  std::vector<std::string> stale;       // IDs held but not on the platform, in the order first held
  size_t platformProjects = 0;          // distinct platform IDs
};

// `held` has one list of IDs per instance; an instance holding an ID twice
// holds it once. The IDs are views: a pass compares its own records without
// copying them.
Holdings compareHoldings(const std::vector<std::string_view>& platform,
                         const std::vector<std::vector<std::string_view>>& held);

}  // namespace korvane::schedule
