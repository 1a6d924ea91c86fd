// watch_sets.h - --set NAME=VALUE: a run's assignments to the tracker's
// watches, checked before the run and applied once its tracker exists.
#ifndef PELMORA_TOOLS_WATCH_SETS_H
#define PELMORA_TOOLS_WATCH_SETS_H

#include <string>
#include <vector>

namespace pelmora_tool {

// The refusal of an assignment that cannot work ("" when it may): not
// NAME=VALUE, or a watch the tracker reads only when it is made.
std::string set_problem(const std::string& assignment);
// Applies the assignments to the live tracker's watches: 0, or the exit
// status of bad usage with its message said.
int apply_sets(const std::vector<std::string>& sets);

} // namespace pelmora_tool

#endif
