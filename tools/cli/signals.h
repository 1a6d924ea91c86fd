// signals.h - what SIGINT, SIGTERM and SIGHUP do to a run.
#ifndef PELMORA_TOOLS_SIGNALS_H
#define PELMORA_TOOLS_SIGNALS_H

#include "run_signals.h"

namespace pelmora_tool {

// The process's one set of flags.
RunSignals& run_signals();
// Installs the handlers (without SA_RESTART: a wait for a FIFO's reader or
// writer gives up) and ignores SIGPIPE (a reader that went away is a write
// error, so the outputs are cleaned up).
void install_signal_handlers();

} // namespace pelmora_tool

#endif
