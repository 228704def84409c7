// The change the add benchmarks record: a regular file as a file server records it, the ith of a
// thread's, every one with its own path and GUIDs.
#pragma once

#include <string>

#include "index_iface.h"

inline index_iface_props file_change(int thread, int i) {
  index_iface_props p;
  std::string id = std::to_string(thread) + "-" + std::to_string(i);
  p.path = "/projects/thread" + std::to_string(thread) + "/file-" + id + ".dat";
  p.object_guid = "0b8e2a9c-object-" + id;
  p.version_guid = "5f1d7c3e-version-" + id;
  p.parent_guid = "7a3c9e1f-dir-" + std::to_string(thread);
  p.mode_valid = p.uid_valid = p.gid_valid = true;
  p.mode = 0100644;
  p.uid = p.gid = 1000;
  p.size = 4096 + i;
  p.atime = p.ctime = p.mtime = 1700000000 + i;
  p.vtime = 1700000000123456789LL + i;
  return p;
}
