// Test support: what each form of an entry line carries of a record, as its reader gives it back —
// the journal form to the library's reader, the collect form to the index server's — so that the
// unit tests and the fuzzers of the codec hold the writer to one expectation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "collect_line.h"
#include "index_iface.h"

// What the journal form carries of p written for op, as the library's reader gives it back.
inline index_iface_props journal_view(index_iface_props::ops op, const index_iface_props& p) {
  index_iface_props e;
  e.idx_ops = op;
  e.path = p.path;
  e.version_guid = p.version_guid;
  e.object_guid = p.object_guid;
  e.parent_guid = p.parent_guid;
  e.vtime = p.vtime;
  if (op == index_iface_props::IDX_OP_ADD) e.vtime_sec = p.vtime_sec;
  const bool item = p.is_extent != 1;
  if (item) {
    if ((e.mode_valid = p.mode_valid)) e.mode = p.mode;
    if ((e.uid_valid = p.uid_valid)) e.uid = p.uid;
    if ((e.gid_valid = p.gid_valid)) e.gid = p.gid;
    e.atime = p.atime;
    e.ctime = p.ctime;
    e.mtime = p.mtime;
    e.extent_size = p.extent_size;
  }
  e.size = p.size;
  e.dtime = p.dtime;
  e.extent_present = p.extent_present;
  e.is_extent = p.is_extent;
  e.extent_number = p.extent_number;
  e.link_target = p.link_target;
  e.xattr = p.xattr;
  e.custom_props = p.custom_props;
  return e;
}

// p as the library sends it for op: a record always names an item, an add has its version time, a
// delete its deletion time, an extent update its version.
inline index_iface_props as_sent(index_iface_props::ops op, index_iface_props p) {
  if (p.object_guid.empty()) p.object_guid = "O";
  if (op == index_iface_props::IDX_OP_ADD && p.vtime == -1) p.vtime = 7;
  if (op == index_iface_props::IDX_OP_DEL && p.dtime == -1) p.dtime = 8;
  if (p.is_extent == 1 && op == index_iface_props::IDX_OP_UPD && p.version_guid.empty()) p.version_guid = "X";
  return p;
}

// The object type code the collect form gives p written for op, if any: an extent's is a file's; an
// item's follows the file type bits of its mode (a deleted directory is given a file's).
inline std::optional<int64_t> collect_object_type(index_iface_props::ops op, const index_iface_props& p) {
  struct file_type {
    uint32_t bits;
    int64_t code;
  };
  const file_type kTypes[] = {{0x8000u, 1}, {0x4000u, 4}, {0x6000u, 7}, {0x2000u, 8}, {0x1000u, 6}};
  if (p.is_extent == 1) return 1;
  if (!p.mode_valid) return std::nullopt;
  for (const file_type& t : kTypes)
    if ((p.mode & 0xF000u) == t.bits) return t.bits == 0x4000u && op == index_iface_props::IDX_OP_DEL ? 1 : t.code;
  return std::nullopt;
}

// What the collect form carries of p written for op under sync_folder, as the index server reads it.
inline iiface_server::CollectEntry collect_view(index_iface_props::ops op, const index_iface_props& p,
                                                const std::string& sync_folder) {
  using iiface_server::CollectOp;
  using ops = index_iface_props::ops;
  iiface_server::CollectEntry e;
  e.op = op == ops::IDX_OP_ADD ? CollectOp::kAdd : op == ops::IDX_OP_DEL ? CollectOp::kDelete : CollectOp::kUpdate;
  e.op_given = op != ops::IDX_OP_NONE;
  const bool add = op == ops::IDX_OP_ADD, item = p.is_extent != 1;
  e.keyed_by_version = !item && op == ops::IDX_OP_UPD;
  e.version_guid = p.version_guid;
  e.object_guid = p.object_guid;
  if (!p.parent_guid.empty()) e.parent_guid = p.parent_guid;
  if (p.path == "/") e.leaf_name = sync_folder.substr(std::min<size_t>(1, sync_folder.size()));
  else if (!p.path.empty()) e.leaf_name = p.path.substr(p.path.rfind('/') + 1);
  if (!p.link_target.empty()) e.link_target = p.link_target;
  if (!p.xattr.empty()) e.xattr = p.xattr;
  auto opt = [](int64_t v, bool carried = true) { return v != -1 && carried ? std::optional<int64_t>(v) : std::nullopt; };
  e.vtime = opt(p.vtime, add);
  e.vtime_sec = opt(p.vtime_sec, add);
  e.size = opt(p.size);
  if (p.mode_valid && item) e.mode = p.mode;
  if (p.uid_valid && item) e.uid = p.uid;
  if (p.gid_valid && item) e.gid = p.gid;
  e.atime = opt(p.atime, item);
  e.ctime = opt(p.ctime, item);
  e.mtime = opt(p.mtime, item);
  e.dtime = opt(p.dtime);
  e.extent_present = opt(p.extent_present);
  e.extent_size = opt(p.extent_size, item);
  e.is_extent = opt(p.is_extent);
  e.extent_number = opt(p.extent_number);
  e.object_type = collect_object_type(op, p);
  e.custom_props = p.custom_props;
  return e;
}

// One canonical text of every field of a collect entry ("-" for a field the line did not carry).
inline std::string collect_text(const iiface_server::CollectEntry& e) {
  std::ostringstream o;
  auto text = [&o](const char* name, const std::optional<std::string>& v) {
    o << " " << name << "=" << (v ? "[" + *v + "]" : "-");
  };
  auto number = [&o](const char* name, const std::optional<int64_t>& v) {
    o << " " << name << "=";
    if (v) o << *v;
    else o << "-";
  };
  o << "op=" << static_cast<int>(e.op) << " op_given=" << e.op_given << " keyed_by_version=" << e.keyed_by_version
    << " version_guid=[" << e.version_guid << "] object_guid=[" << e.object_guid << "]";
  text("parent_guid", e.parent_guid);
  text("leaf_name", e.leaf_name);
  text("link_target", e.link_target);
  text("xattr", e.xattr);
  number("vtime", e.vtime);
  number("vtime_sec", e.vtime_sec);
  number("object_type", e.object_type);
  number("size", e.size);
  number("mode", e.mode);
  number("uid", e.uid);
  number("gid", e.gid);
  number("atime", e.atime);
  number("ctime", e.ctime);
  number("mtime", e.mtime);
  number("dtime", e.dtime);
  number("extent_present", e.extent_present);
  number("extent_size", e.extent_size);
  number("is_extent", e.is_extent);
  number("extent_number", e.extent_number);
  o << " custom={";
  for (const auto& kv : e.custom_props) o << "[" << kv.first << "]:[" << kv.second << "];";
  o << "}";
  return o.str();
}
