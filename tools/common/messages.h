// messages.h - how the tool ends: its exit statuses and the one-line
// messages that go with them, and the name it signs its outputs with.
#ifndef PELMORA_TOOLS_MESSAGES_H
#define PELMORA_TOOLS_MESSAGES_H

#include <string>

namespace pelmora_tool {

// The exit statuses; a file run stopped by a signal exits 128 + its number.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,      // an input or output that cannot be used; a live input given up
    kExitUsage = 2,       // bad usage, colliding outputs, a client id taken by another run
    kExitUndelivered = 3, // the run is complete, MQTT messages were not delivered
};

// Bad usage: one line with the reason and where to look; kExitUsage.
int usage_error(const std::string& reason);
// An input or output that cannot be used: one line; kExitFailed.
int input_error(const std::string& message);
// "pelmora-track: LINE" on standard error, flushed (a live run's reports).
void say(const std::string& line);

// "1.2.3": the library's version as it reports it at run time.
std::string library_version();
// "pelmora-track 1.2.3 (pelmora library 1.2.3)": --version, and the
// report's and the overlay's signature.
std::string generator();

} // namespace pelmora_tool

#endif
