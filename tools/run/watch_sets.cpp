// watch_sets.cpp - --set assignments to the tracker's watches.
#include "watch_sets.h"

#include "messages.h"
#include "pelmora.h"

namespace pelmora_tool {

namespace {

// The watch names a --set name may stand for, in the order they are tried.
std::vector<std::string> watch_candidates(const std::string& name) {
    return {name, "tracker->param." + name, "tracker->" + name};
}

// Resolves a --set name to a registered watch name ("" when none).
std::string find_watch(const std::string& name) {
    for (const std::string& candidate : watch_candidates(name))
        if (imx_watch_find(candidate.c_str()) != nullptr)
            return candidate;
    return "";
}

// Watches the tracker reads only when it is made: assigned before the first
// frame they would change nothing. Each with the option that sets it.
struct CreationOnlyWatch {
    const char* watch;
    const char* option;
};
constexpr CreationOnlyWatch kCreationOnlyWatches[] = {{"tracker->param.velocity_update", "--velocity-update"}};

// The refusal of a --set assignment to such a watch ("" for any other).
std::string creation_only_problem(const std::string& assignment) {
    const auto eq = assignment.find('=');
    for (const std::string& candidate : watch_candidates(assignment.substr(0, eq)))
        for (const auto& w : kCreationOnlyWatches)
            if (candidate == w.watch)
                return "--set " + assignment + ": " + w.watch + " is read only when the tracker is made; use " +
                       w.option + " " + assignment.substr(eq + 1);
    return "";
}

} // namespace

std::string set_problem(const std::string& assignment) {
    if (assignment.find('=') == std::string::npos || assignment.front() == '=')
        return "--set " + assignment + ": expected NAME=VALUE";
    return creation_only_problem(assignment);
}

int apply_sets(const std::vector<std::string>& sets) {
    for (const auto& s : sets) {
        const auto eq = s.find('=');
        const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
        const std::string watch = find_watch(name);
        if (watch.empty())
            return usage_error("--set " + s + ": no watch named \"" + name + "\"");
        if (imx_watch_assign(watch.c_str(), value.c_str()) != 0)
            return usage_error("--set " + s + ": \"" + value + "\" is not a valid value for " + watch +
                               " (or the watch cannot be assigned)");
    }
    return 0;
}

} // namespace pelmora_tool
