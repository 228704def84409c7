// Named points in the flush thread at which a test can run code of its own, to hold the thread there
// and force an interleaving instead of sleeping and hoping. Compiled only when IIFACE_TEST_HOOKS is
// defined (every build but release); elsewhere IIFACE_FLUSH_HOOK costs nothing.
#pragma once

#ifdef IIFACE_TEST_HOOKS
#include <functional>

namespace flush_test_hook {
// Installs fn (an empty function clears it). fn is called on the flush thread with the point's name;
// it may block. Thread-safe.
void set(std::function<void(const char* point)> fn);
// Calls the installed function, if any.
void reach(const char* point);
}  // namespace flush_test_hook

#define IIFACE_FLUSH_HOOK(point) flush_test_hook::reach(point)
#else
#define IIFACE_FLUSH_HOOK(point) \
  do {                           \
  } while (0)
#endif

// Points:
// "flush_entry.after_switch": after its switch of generations, before it decides whether to flush.
// "flush_internal.collect_file_written": the collect file is complete and about to be submitted
//   (reached by whichever thread runs the delivery).
