// Remote search against the index server's web search.
// PLACEHOLDER: the real implementation replaces this file.
#include <cerrno>

#include "index_iface.h"

int index_iface::find_by_guid_rksearch(const index_iface_browse_fields&, index_iface_props&) { return ENOSYS; }
int index_iface::find_by_path_rksearch(const index_iface_browse_fields&, index_iface_props&) { return ENOSYS; }
int index_iface::browse_by_guid_rksearch(const index_iface_browse_fields&, std::list<index_iface_props*>&) {
  return ENOSYS;
}
int index_iface::browse_by_path_rksearch(const index_iface_browse_fields&, std::list<index_iface_props*>&) {
  return ENOSYS;
}
int index_iface::browse_file_extents_rksearch(const index_iface_browse_fields&, std::list<index_iface_props*>&) {
  return ENOSYS;
}
int index_iface::browse_extents_not_backedup_rksearch(std::list<index_iface_props*>&) { return ENOSYS; }
