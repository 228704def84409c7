// Discovery of the index server and of the share's content root.
// PLACEHOLDER: the real implementation replaces this file.
#include <cerrno>

#include "index_iface.h"
#include "index_iface_discovery.h"

int get_index_cloud_id(int, std::string&, int&, bool&) { return -1; }
int get_cloud_id(int, int&, bool&) { return -1; }
int index_iface::find_content_root_dir() { return ENOSYS; }
int index_iface::find_content_root_dir_from_kp() { return ENOSYS; }
