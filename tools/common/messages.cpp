// messages.cpp - exit statuses and their messages.
#include "messages.h"

#include <iostream>

#include "pelmora.h"

namespace pelmora_tool {

// Returns the status as well as printing, so a caller can report and leave in one statement.
int usage_error(const std::string& reason) {
    std::cerr << "pelmora-track: " << reason << " (see pelmora-track --help)\n";
    return kExitUsage;
}

int input_error(const std::string& message) {
    std::cerr << "pelmora-track: " << message << '\n';
    return kExitFailed;
}

void say(const std::string& line) { std::cerr << "pelmora-track: " << line << '\n' << std::flush; }

std::string library_version() {
    const int v = pelmora_version();
    // Two decimal digits each for minor and patch: 10203 gives 1, then 102 % 100 = 2, then 3, so
    // "1.2.3".
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

std::string generator() {
    return std::string("pelmora-track ") + PELMORA_TOOL_VERSION + " (pelmora library " + library_version() + ")";
}

} // namespace pelmora_tool
