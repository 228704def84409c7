// Journal files: naming, creation, reopening and the replay at start.
// PLACEHOLDER: the real implementation replaces this file.
#include <cerrno>

#include "index_iface.h"

int index_iface::open_journal_file(int) { return ENOSYS; }
int index_iface::create_next_journal_file() { return ENOSYS; }
int index_iface::process_old_journal_files(const std::string&) { return ENOSYS; }
int index_iface::read_journal_file(index_iface_cache*, const std::string&) { return ENOSYS; }
int index_iface::process_single_line(index_iface_cache*, char*) { return ENOSYS; }
