// Timing figures of the slow operations (contract: index_iface_perf.h).
#include "index_iface_perf.h"

#include <mutex>
#include <new>
#include <string>

#include "iiface_state.h"
#include "log_writer.h"
#include "platform_info.h"

// Operations are timed through one counter object shared by the whole process.
// idx_iface_perf_enable creates it, registers the rows of this table and then sets g_enable_perf;
// until that flag is true, resets, logging and timers do nothing. An idx_iface_perf_timer starts
// its counter when constructed and stops it when destroyed, so a scope is timed whichever way it
// is left. Nothing here clears the flag or frees the object, so the pointer stays usable once
// published.
const idx_iface_perf_row g_idx_iface_perf_counters[kIdxIfacePerfRows] = {
    {IDX_PERF_INIT, "init", CTRBASETYPE_TIME},
    {IDX_PERF_FLUSH, "flush", CTRBASETYPE_TIME},
    {IDX_PERF_FIND_BY_GUID, "find_by_guid", CTRBASETYPE_TIME},
    {IDX_PERF_FIND_BY_PATH, "find_by_path", CTRBASETYPE_TIME},
    {IDX_PERF_BROWSE_BY_GUID, "browse_by_guid", CTRBASETYPE_TIME},
    {IDX_PERF_BROWSE_BY_PATH, "browse_by_path", CTRBASETYPE_TIME},
    {IDX_PERF_BROWSE_FILE_EXTENTS, "browse_file_extents", CTRBASETYPE_TIME},
    {IDX_PERF_BROWSE_EXTENTS_NOT_BACKED_UP, "browse_extents_not_backed_up", CTRBASETYPE_TIME},
    {IDX_PERF_BROWSE_ITEMS_OLDER_THAN_DAYS, "browse_items_older_than_days", CTRBASETYPE_TIME},
};

std::atomic<bool> g_enable_perf{false};
// Assigned before the flag is set and used only after the flag has read true; that order lets
// threads share a plain pointer.
ThrdPerfCounter* g_idx_iface_perf_counter = nullptr;

namespace {

const char kSubLabel[] = "For All The Files";
constexpr int kReportIntervalSec = 300;

// Serialises the creation of the counter object by concurrent inits of different objects.
std::mutex g_perf_create_mutex;

// The inline wrappers of the counter object: its enabled flag governs every call.
void start_counter(ThrdPerfCounter* pc, const char* text, int id) {
  if (pc->m_bEnabled) pc->_StartPerfCounter(text, id);
}
void log_counters(ThrdPerfCounter* pc, const char* label) {
  if (pc->m_bEnabled) pc->_LogPerfCounters(label, kSubLabel, -1);
}
void stop_counter(ThrdPerfCounter* pc, const char* text, int id) {
  if (!pc->m_bEnabled) return;
  pc->_StopPerfCounter(text, id, 0);
  // Logged after the stop, so the report can include the run that just ended.
  if (pc->m_bReportEveryStop) log_counters(pc, text);
}

}  // namespace

bool idx_iface_perf_enable() {
  std::lock_guard<std::mutex> hold(g_perf_create_mutex);
  // Tested under the lock, so of two concurrent inits the second finds the flag set and creates no
  // second object.
  if (g_enable_perf) return true;
  ThrdPerfCounter* pc = new (std::nothrow) ThrdPerfCounter(nullptr);
  if (pc == nullptr) return false;
  pc->m_nReportIntervalSec = kReportIntervalSec;
  for (const idx_iface_perf_row& row : g_idx_iface_perf_counters) pc->AddPerfCounter(row.id, row.name, row.type, false);
  g_idx_iface_perf_counter = pc;
  g_enable_perf = true;  // only now may other threads time operations
  return true;
}

void idx_iface_perf_reset(const char* label) {
  if (!g_enable_perf) return;
  ThrdPerfCounter* pc = g_idx_iface_perf_counter;
  if (pc->m_bEnabled && pc->m_bResetAllowed) pc->_ResetPerfCounters(label, kSubLabel, -1);
}

void index_iface_log_perf_counters(const std::string& label) {
  if (g_enable_perf) log_counters(g_idx_iface_perf_counter, label.c_str());
}

void iiface_state::init_perf(RKPlatformInfo& settings) {
  static const char kFn[] = "void index_iface::init_perf(RKPlatformInfo&)";
  // Once timing is on, later calls skip the setting. While it is disabled the flag stays false, so
  // each call reads the setting again.
  if (g_enable_perf) return;
  unsigned long disabled = 0;
  settings.getNumber("Wexa", "nwexaDisablePerfCounters", &disabled);  // absent reads as 0
  if (disabled != 0) {
    ZO_LOG(1, kFn, "INDEX_IFACE: Info: performance counters are disabled.");
    return;
  }
  if (!idx_iface_perf_enable())
    ZO_LOG(-1, kFn, "INDEX_IFACE: Error: Failed to allocate memory for index interface performance counters.");
}

idx_iface_perf_timer::idx_iface_perf_timer(const char* text, int id)
    : text_(text), id_(id), counter_(g_enable_perf ? g_idx_iface_perf_counter : nullptr) {
  if (counter_) start_counter(counter_, text_, id_);
}

idx_iface_perf_timer::~idx_iface_perf_timer() {
  if (counter_) stop_counter(counter_, text_, id_);
}
