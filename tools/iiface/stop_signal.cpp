#include "stop_signal.h"

#include <pthread.h>

namespace iiface_tool {
namespace {

volatile sig_atomic_t g_stop_signal = 0;

// Whichever comes second, SIGINT or SIGTERM, acts as it does by default.
void on_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);  // async-signal-safe
  sigaction(SIGTERM, &dfl, nullptr);
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void keep_stop_signals_from_new_threads() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void catch_stop_signals(bool restart) {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_mask = stop_set();  // the other one waits until the handlers are reset
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // one that came while blocked is taken now
}

const volatile sig_atomic_t* stop_signal() { return &g_stop_signal; }

}  // namespace iiface_tool
