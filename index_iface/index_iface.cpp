// The public face of an interface object: every call goes to its state (iiface_state.h). A state
// that could not be allocated answers 12 and records nothing; a lookup that runs out of memory
// answers 12 too (changes catch it themselves), so nothing is thrown across this file.
#include "index_iface.h"

#include <cerrno>
#include <new>

#include "hot_path.h"
#include "iiface_state.h"

namespace {

// A lookup that runs out of memory answers 12; the locks it held are scoped, so none stays held.
template <typename Call>
int answer(iiface_state* state, Call call) {
  if (state == nullptr) return ENOMEM;
  try {
    return call(*state);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The same for a browse, whose list is emptied as after any failed browse.
template <typename Call>
int answer_list(iiface_state* state, std::list<index_iface_props*>& items, Call call) {
  const int r = answer(state, call);
  if (r == ENOMEM && state != nullptr) state->delete_browse_memory(items);
  return r;
}

}  // namespace

index_iface::index_iface(args& a) {
  try {
    state_.reset(new iiface_state(a));
  } catch (const std::bad_alloc&) {
    state_.reset();
  }
}

index_iface::~index_iface() = default;

int index_iface::init() { return state_ ? state_->init() : ENOMEM; }
void index_iface::cleanup() {
  if (state_) state_->cleanup();
}
unsigned int index_iface::get_num_async_browses() { return state_ ? state_->get_num_async_browses() : 0; }
void index_iface::stop_async_browses() {
  if (state_) state_->stop_async_browses();
}

// Each call passes its own signature (the compiler's text), which the log lines it causes name.
IIFACE_HOT int index_iface::add_item(const index_iface_props& props) {
  const char* fn = __PRETTY_FUNCTION__;
  return state_ ? state_->add_item(props, fn) : ENOMEM;
}
int index_iface::update_item(const index_iface_props& props) {
  const char* fn = __PRETTY_FUNCTION__;
  return state_ ? state_->update_item(props, fn) : ENOMEM;
}
int index_iface::delete_item(const index_iface_props& props) {
  const char* fn = __PRETTY_FUNCTION__;
  return state_ ? state_->delete_item(props, fn) : ENOMEM;
}
int index_iface::rename_item(const index_iface_props& props, const std::string& source_dir_guid,
                             const std::string& old_path, bool flush_now) {
  const char* fn = __PRETTY_FUNCTION__;
  return state_ ? state_->rename_item(props, source_dir_guid, old_path, flush_now, fn) : ENOMEM;
}
int index_iface::flush() { return state_ ? state_->flush() : ENOMEM; }

int index_iface::find_by_guid(const index_iface_browse_fields& fields, index_iface_props& props) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer(state_.get(), [&](iiface_state& s) { return s.find_by_guid(fields, props, fn); });
}
int index_iface::find_by_path(const index_iface_browse_fields& fields, index_iface_props& props) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer(state_.get(), [&](iiface_state& s) { return s.find_by_path(fields, props, fn); });
}
int index_iface::browse_by_guid(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer_list(state_.get(), items, [&](iiface_state& s) { return s.browse_by_guid(fields, items, fn); });
}
int index_iface::browse_by_path(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer_list(state_.get(), items, [&](iiface_state& s) { return s.browse_by_path(fields, items, fn); });
}
int index_iface::browse_file_extents(const index_iface_browse_fields& fields, std::list<index_iface_props*>& items) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer_list(state_.get(), items, [&](iiface_state& s) { return s.browse_file_extents(fields, items, fn); });
}
int index_iface::browse_extents_not_backedup(std::list<index_iface_props*>& items) {
  const char* fn = __PRETTY_FUNCTION__;
  return answer_list(state_.get(), items, [&](iiface_state& s) { return s.browse_extents_not_backedup(items, fn); });
}
void index_iface::delete_browse_memory(std::list<index_iface_props*>& items) {
  if (state_) state_->delete_browse_memory(items);  // without a state no call ever filled a list
}

void index_iface::get_counters(std::map<std::string, std::string>& out) {
  if (state_) state_->get_counters(out);
}
void index_iface::clear_counters() {
  if (state_) state_->clear_counters();
}
std::string index_iface::get_flush_status_msg() { return state_ ? state_->get_flush_status_msg() : "failed"; }
std::string index_iface::get_query_status_msg() { return state_ ? state_->get_query_status_msg() : "failed"; }
void index_iface::dump_caches() {
  if (state_) state_->dump_caches();
}
