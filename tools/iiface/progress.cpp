#include "progress.h"

#include <cstdio>

#include "share_session.h"

namespace iiface_tool {

Progress::Progress(ShareSession& session, bool enabled) : session_(session), enabled_(enabled) {
  if (enabled_) flushes_seen_ = session_.counter("flush_successes");
}

void Progress::tick(uint64_t items) {
  if (!enabled_) return;
  clock::time_point now = clock::now();
  double since = std::chrono::duration<double>(now - last_draw_).count();
  if (since < 0.25) return;
  uint64_t flushes = session_.counter("flush_successes");
  // A completed delivery took at most what had been recorded when it was seen: what was recorded
  // since is still pending (an upper bound; the flush thread switches generations on its own).
  if (flushes != flushes_seen_) {
    flushes_seen_ = flushes;
    items_at_flush_ = last_items_;
  }
  uint64_t delay_ms = session_.counter("delay_ms");
  uint64_t done = items - last_items_;
  double throttle = done ? static_cast<double>(delay_ms - last_delay_ms_) / done : 0.0;
  fprintf(stderr, "\r  %llu items  %.0f/s  pending <= %llu  throttle %.1f ms/item  flushes %llu   ",
          static_cast<unsigned long long>(items), done / since,
          static_cast<unsigned long long>(items - items_at_flush_), throttle,
          static_cast<unsigned long long>(flushes));
  fflush(stderr);
  drawn_ = true;
  last_draw_ = now;
  last_items_ = items;
  last_delay_ms_ = delay_ms;
}

void Progress::finish() {
  if (drawn_) fprintf(stderr, "\r%100s\r", "");
  drawn_ = false;
}

}  // namespace iiface_tool
