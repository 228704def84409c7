// Test support: one canonical text of every field of an index_iface_props, so that tests compare
// whole records with readable differences.
#pragma once

#include <sstream>
#include <string>

#include "index_iface.h"

// Validity flags are printed beside the values they qualify, so two records differ here even when
// only a mode, uid or gid under a false flag differs. Integers come out in decimal: mode 0100644
// reads as mode=33188.
inline std::string props_text(const index_iface_props& p) {
  std::ostringstream o;
  o << "idx_ops=" << p.idx_ops << " name=" << p.name << " path=" << p.path << " version_guid=" << p.version_guid
    << " object_guid=" << p.object_guid << " parent_guid=" << p.parent_guid << " mode_valid=" << p.mode_valid
    << " mode=" << p.mode << " size=" << p.size << " uid_valid=" << p.uid_valid << " uid=" << p.uid
    << " gid_valid=" << p.gid_valid << " gid=" << p.gid << " atime=" << p.atime << " ctime=" << p.ctime
    << " mtime=" << p.mtime << " dtime=" << p.dtime << " vtime=" << p.vtime << " vtime_sec=" << p.vtime_sec
    << " extent_present=" << p.extent_present << " extent_size=" << p.extent_size
    << " link_target=" << p.link_target << " is_extent=" << p.is_extent << " extent_number=" << p.extent_number
    << " opaque1=" << p.opaque1 << " opaque2=" << p.opaque2 << " opaque3=" << p.opaque3 << " xattr=" << p.xattr
    << " custom={";
  // Pairs follow the container's own iteration order; a=1 and b=2 visited in that order give
  // custom={a:1;b:2;}, and no properties give custom={}.
  for (const auto& kv : p.custom_props) o << kv.first << ":" << kv.second << ";";
  o << "}";
  return o.str();
}
