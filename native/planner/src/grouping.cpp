// Grouping of the operations that run on the hardware into hardware operators.

#include <algorithm>

#include "norvik/planner/planner.h"

namespace norvik::planner {

Grouping Group(const std::vector<Step>& steps, const GroupRules& rules, const int64_t* reads, const int64_t* makes) {
  Grouping out;
  // Groups: a step joins the one before it when chained to it and the rules let it.
  out.group_start.reserve(steps.size() + 1);
  for (size_t j = 0; j < steps.size(); ++j) {
    const Step& s = steps[j];
    bool joins = false;
    if (rules.fuse && s.chained && j > 0 && steps[j - 1].position + 1 == s.position) {
      const size_t size = j - out.group_start.back();
      joins = (rules.max_ops == 0 || size < rules.max_ops) &&
              (!rules.activations_only || (s.activation && !steps[j - 1].activation));
    }
    if (!joins) out.group_start.push_back(static_cast<uint32_t>(j));
  }
  out.group_start.push_back(static_cast<uint32_t>(steps.size()));

  // Hardware operators: a group joins the operator before it when it reads a value that
  // operator makes. The values an operator makes are a few groups' outputs: a short list.
  const size_t groups = out.group_start.size() - 1;
  out.merged_start.reserve(groups + 1);
  std::vector<int64_t> produced;
  for (size_t g = 0; g < groups; ++g) {
    const uint32_t begin = out.group_start[g], end = out.group_start[g + 1];
    bool joins = false;
    if (rules.merge && !out.merged_start.empty() && g - out.merged_start.back() < rules.max_merge)
      for (uint32_t j = begin; j < end && !joins; ++j)
        for (uint32_t i = steps[j].reads_begin; i < steps[j].reads_end && !joins; ++i)
          joins = std::find(produced.begin(), produced.end(), reads[i]) != produced.end();
    if (!joins) {
      out.merged_start.push_back(static_cast<uint32_t>(g));
      produced.clear();
    }
    if (rules.merge)
      for (uint32_t j = begin; j < end; ++j)
        produced.insert(produced.end(), makes + steps[j].makes_begin, makes + steps[j].makes_end);
  }
  out.merged_start.push_back(static_cast<uint32_t>(groups));
  return out;
}

}  // namespace norvik::planner
