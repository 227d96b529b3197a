// interrupt.cpp - see interrupt.h.
#include "interrupt.h"

#include <csignal>

namespace ombrel {

static volatile sig_atomic_t s_signal = 0;

static void onsignal(int signal) {
    s_signal = signal;
    // The next SIGINT or SIGTERM finds the default action and ends the process.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
}

void catchinterrupts() {
    struct sigaction sa = {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;  // file writes in progress are not cut short
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int interruption() { return s_signal; }

const char* signalname(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

}  // namespace ombrel
