// signals.cpp - the run's signal handlers.
#include "signals.h"

#include "output_files.h"

namespace pelmora_tool {

namespace {

RunSignals g_signals;

extern "C" void on_signal(int signal) {
    if (signal == SIGHUP && g_signals.live) {
        g_signals.reopen = 1;
    } else {
        g_signals.stop = signal;
        g_signals.stops = g_signals.stops + 1;
    }
}

} // namespace

RunSignals& run_signals() { return g_signals; }

void install_signal_handlers() {
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A wait to open a FIFO gives up on a stop too.
    watch_stop_flag(&g_signals.stop);
}

} // namespace pelmora_tool
