// How the iiface command shows item records: a table for people, JSON for scripts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "index_iface.h"

namespace iiface_tool {

// "ls -l" style type and permissions ("drwxr-xr-x"); "?---------" when the mode is not set.
std::string mode_text(const index_iface_props& p);
// One word for the item's kind: "dir", "file", "symlink", "blockdev", "chardev", "fifo", "socket",
// "extent" or "unknown".
std::string kind_text(const index_iface_props& p);

// Rows of MODE UID GID SIZE MTIME VERSION-TIME PATH [-> target], with a header line.
void print_table(std::ostream& out, const std::vector<const index_iface_props*>& items);
// Every set field of one record, one "name: value" line each.
void print_detail(std::ostream& out, const index_iface_props& p);

// The set fields of one record as a JSON object (times as numbers, GUIDs and paths as strings).
std::string props_json(const index_iface_props& p);
std::string json_string(const std::string& text);

}  // namespace iiface_tool
