// run_signals.h - the flags by which signals reach a run: stop, reopen,
// and how many stops were asked for.
#ifndef PELMORA_TOOLS_RUN_SIGNALS_H
#define PELMORA_TOOLS_RUN_SIGNALS_H

#include <csignal>

namespace pelmora_tool {

// Set by signal handlers, read by the runs.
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

} // namespace pelmora_tool

#endif
