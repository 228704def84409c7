// The progress line of a long recording on a terminal: items, rate, changes not yet delivered and
// the library's throttle delay, redrawn in place on stderr at most four times a second. Prints
// nothing when stderr is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace iiface_tool {

class ShareSession;

class Progress {
 public:
  Progress(ShareSession& session, bool enabled);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Called after each recorded item with the number recorded so far.
  void tick(uint64_t items);
  // Clears the line.
  void finish();

 private:
  using clock = std::chrono::steady_clock;
  ShareSession& session_;
  bool enabled_;
  bool drawn_ = false;
  clock::time_point start_ = clock::now();
  clock::time_point last_draw_ = start_;
  uint64_t last_items_ = 0;
  uint64_t last_delay_ms_ = 0;
  uint64_t flushes_seen_ = 0;
  uint64_t items_at_flush_ = 0;
};

}  // namespace iiface_tool
