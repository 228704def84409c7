// Process-wide timing of the slow operations, through the host's performance-counter service.
//
// g_idx_iface_perf_counter is created by the first init that finds timing enabled and kept for the
// life of the process; g_enable_perf is set only after it is ready, and every timing call tests
// g_enable_perf first. The interface objects of one process share the figures.
#pragma once

#include <atomic>

#include "perf_counter.h"

// Ids of the rows of g_idx_iface_perf_counters.
enum idx_iface_perf_id {
  IDX_PERF_INIT = 0,
  IDX_PERF_FLUSH = 1,
  IDX_PERF_FIND_BY_GUID = 2,
  IDX_PERF_FIND_BY_PATH = 3,
  IDX_PERF_BROWSE_BY_GUID = 4,
  IDX_PERF_BROWSE_BY_PATH = 5,
  IDX_PERF_BROWSE_FILE_EXTENTS = 6,
  IDX_PERF_BROWSE_EXTENTS_NOT_BACKED_UP = 7,
  IDX_PERF_BROWSE_ITEMS_OLDER_THAN_DAYS = 8,
};

struct idx_iface_perf_row {
  int id;
  const char* name;
  CTRBASETYPE type;
};

constexpr int kIdxIfacePerfRows = 9;
extern const idx_iface_perf_row g_idx_iface_perf_counters[kIdxIfacePerfRows];
extern std::atomic<bool> g_enable_perf;
extern ThrdPerfCounter* g_idx_iface_perf_counter;

// Creates the counter object and registers the rows, then enables timing. Idempotent; thread-safe.
// false when the object cannot be created (timing stays off).
bool idx_iface_perf_enable();

// Resets the figures under label (when timing is enabled).
void idx_iface_perf_reset(const char* label);

// Times one operation: starts row id with text on construction and stops it on destruction, when
// timing is enabled at construction.
class idx_iface_perf_timer {
 public:
  idx_iface_perf_timer(const char* text, int id);
  ~idx_iface_perf_timer();
  idx_iface_perf_timer(const idx_iface_perf_timer&) = delete;
  idx_iface_perf_timer& operator=(const idx_iface_perf_timer&) = delete;

 private:
  const char* text_;
  int id_;
  ThrdPerfCounter* counter_;  // null when timing was off at construction
};
