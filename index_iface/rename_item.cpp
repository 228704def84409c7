// Recording a rename or move.
// PLACEHOLDER: the real implementation replaces this file.
#include <cerrno>

#include "index_iface.h"

int index_iface::rename_item(const index_iface_props&, const std::string&, const std::string&, bool) {
  return ENOSYS;
}
