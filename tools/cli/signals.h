// signals.h - what SIGINT, SIGTERM and SIGHUP do to a run.
#ifndef PELMORA_TOOLS_SIGNALS_H
#define PELMORA_TOOLS_SIGNALS_H

#include <csignal>

namespace pelmora_tool {

// The flags the handlers set, read by the runs.
struct RunSignals {
    // The number of the signal that asked to stop (0: none).
    volatile std::sig_atomic_t stop = 0;
    // Stop signals so far: one more during the MQTT flush cuts it short.
    volatile std::sig_atomic_t stops = 0;
    // SIGHUP in a live run: reopen the events and stats files.
    volatile std::sig_atomic_t reopen = 0;
    // A live run: SIGHUP reopens instead of stopping.
    volatile std::sig_atomic_t live = 0;
};

// The process's one set of flags.
RunSignals& run_signals();
// Installs the handlers (without SA_RESTART: a wait for a FIFO's reader or
// writer gives up) and ignores SIGPIPE (a reader that went away is a write
// error, so the outputs are cleaned up).
void install_signal_handlers();

} // namespace pelmora_tool

#endif
