// The flush thread, the switch of generations and the delivery of collect files.
// PLACEHOLDER: the real implementation replaces this file.
#include <cerrno>

#include "index_iface.h"

void* flush_entry(void*) { return nullptr; }
int index_iface::create_thread() { return 1; }
void index_iface::term_thread() {}
int index_iface::switch_cache() { return ENOSYS; }
int index_iface::flush() { return ENOSYS; }
int index_iface::flush_internal() { return ENOSYS; }
CZoError index_iface::write_collect_file() { return CZoError(); }
CZoError index_iface::write_file_updates(CZoFile&) { return CZoError(); }
CZoError index_iface::write_file_non_updates(CZoFile&) { return CZoError(); }
CZoError index_iface::write_extents(CZoFile&) { return CZoError(); }
void index_iface::save_collect_file() {}
void index_iface::cleanup_prev_transaction() {}
