// Records to entry lines and back (entry_record.h); the tags and their encoding are line_codec.h's.
#include "entry_record.h"

#include <limits>
#include <utility>

#include "hot_path.h"
#include "line_codec.h"

namespace line_codec {
namespace {

using namespace names;
using ops = index_iface_props::ops;

// ---- writer

// Room for the fixed part of any line: its ends and every marker and number tag at its longest.
constexpr size_t kFixedLineBound = 640;
constexpr size_t kTextRoom = tag_writer::kTagRoom;

// The object type code of the OTYP tag, or -1 for none.
int object_type(ops op, const index_iface_props& p) {
  if (p.is_extent == 1) return 1;
  if (!p.mode_valid) return -1;
  switch (p.mode & 0xF000u) {
    case 0x8000u: return 1;
    case 0x4000u: return op == index_iface_props::IDX_OP_DEL ? 1 : 4;
    case 0x6000u: return 7;
    case 0x2000u: return 8;
    case 0x1000u: return 6;
    default: return -1;
  }
}

void add_op_group(tag_writer& line, ops op, const index_iface_props& p, bool to_journal) {
  switch (op) {
    case index_iface_props::IDX_OP_ADD:
      line.tag(kAdd);
      line.tag(kShow);
      if (p.vtime != -1) line.number(kVtime, static_cast<long long>(p.vtime));
      if (p.vtime_sec != -1) line.number(kVtimeSec, static_cast<long>(p.vtime_sec));
      break;
    case index_iface_props::IDX_OP_UPD: line.tag(kUpd); break;
    case index_iface_props::IDX_OP_DEL: line.tag(kDel); break;
    case index_iface_props::IDX_OP_REN:
      if (to_journal) line.tag(kRen);
      else line.tag(kUpd);
      break;
    default: break;
  }
}

void add_identity_group(tag_writer& line, ops op, const index_iface_props& p, bool to_journal) {
  bool extent_update = !to_journal && p.is_extent == 1 && op == index_iface_props::IDX_OP_UPD;
  if (extent_update) {
    // Extent updates are keyed by version in the collect file; without a version there is no key.
    if (p.version_guid.empty()) return;
    line.text(kVersionKey, p.version_guid);
  } else if (!p.version_guid.empty()) {
    line.text(kVersionGuid, p.version_guid);
  }
  line.text(kObjectGuid, p.object_guid);
  if (!p.parent_guid.empty()) line.text(kParentGuid, p.parent_guid);
}

void add_attributes(tag_writer& line, const index_iface_props& p) {
  bool item = p.is_extent != 1;
  if (p.size != -1) line.number(kSize, static_cast<long long>(p.size));
  if (p.mode_valid && item) line.number(kMode, p.mode);
  if (p.uid_valid && item) line.number(kUid, p.uid);
  if (p.gid_valid && item) line.number(kGid, p.gid);
  if (p.atime != -1 && item) line.number(kAtime, static_cast<long>(p.atime));
  if (p.ctime != -1 && item) line.number(kCtime, static_cast<long>(p.ctime));
  if (p.mtime != -1 && item) line.number(kMtime, static_cast<long>(p.mtime));
  if (p.dtime != -1) line.number(kDtime, static_cast<long long>(p.dtime));
  if (p.extent_present != -1) line.number(kExtentPresent, p.extent_present);
  if (p.extent_size != -1 && item) line.number(kExtentSize, static_cast<long long>(p.extent_size));
  if (p.is_extent != -1) line.number(kIsExtent, p.is_extent);
  if (p.extent_number != -1) line.number(kExtentNumber, static_cast<long long>(p.extent_number));
  if (!p.link_target.empty()) line.text(kLinkTarget, p.link_target);
  if (!p.xattr.empty()) line.text(kXattr, p.xattr);
  for (const auto& kv : p.custom_props) line.custom(kv.first, kv.second);
}

// A journalled path: the content root followed by the path, coded as one value when either needs it.
template <size_t N>
void rooted_path(tag_writer& line, const char (&name)[N], const std::string& sync_folder, std::string_view path) {
  line.text(name, sync_folder, path);
}

void add_path(tag_writer& line, const index_iface_props& p, bool to_journal, const std::string& sync_folder) {
  if (p.path.empty()) return;
  if (to_journal) {
    // The share root journals as the content root alone.
    rooted_path(line, kPath, sync_folder, p.path == "/" ? std::string_view() : std::string_view(p.path));
    return;
  }
  // The leaf name; for the share root, its own name under the content root.
  if (p.path == "/") {
    line.text(kLeafName, sync_folder.empty() ? std::string_view() : std::string_view(sync_folder).substr(1));
    return;
  }
  size_t slash = p.path.rfind('/');
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  line.text(kLeafName, std::string_view(p.path).substr(from));
}

// ---- reader

// Numbers are read back as the C formats the writer's numbers were once read with ("%lld", "%ld",
// "%d", "%u") read them, so that old journals keep their meaning. A value that does not parse
// leaves the field at its default.

// strtoll's rule: out of range saturates at the type's limits.
template <typename T>
T to_signed(const c_decimal& d) {
  const unsigned long long max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (d.negative)
    return d.overflow || d.magnitude > max + 1 ? std::numeric_limits<T>::min() : static_cast<T>(0ull - d.magnitude);
  return d.overflow || d.magnitude > max ? std::numeric_limits<T>::max() : static_cast<T>(d.magnitude);
}

// strtoul's rule: a "-" negates modulo the type's range; too many digits saturate at its maximum.
template <typename T>
T to_unsigned(const c_decimal& d) {
  if (d.overflow || d.magnitude > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(d.negative ? 0ull - d.magnitude : d.magnitude);
}

// "%lld" and "%ld".
template <typename C, typename T>
void scan_signed(std::string_view v, T& field) {
  c_decimal d;
  if (scan_c_decimal(v, d)) field = static_cast<T>(to_signed<C>(d));
}
// "%d" reads through a long and keeps its low bits; "%u" likewise through an unsigned long.
void scan_d(std::string_view v, int32_t& field) {
  c_decimal d;
  if (scan_c_decimal(v, d)) field = static_cast<int32_t>(static_cast<int>(to_signed<long>(d)));
}
void scan_u(std::string_view v, uint32_t& field) {
  c_decimal d;
  if (scan_c_decimal(v, d)) field = static_cast<unsigned int>(to_unsigned<unsigned long>(d));
}

bool fail(std::string* error, std::string what) {
  if (error) *error = std::move(what);
  return false;
}

std::string bad_escape(const tag_view& t) {
  return "bad escape in <" + std::string(t.name) + kCodedMark + "> at byte " + std::to_string(t.offset);
}

// The decoded text of t into field.
bool set_text(const tag_view& t, std::string& field) {
  if (!t.coded) {
    field.assign(t.value.data(), t.value.size());
    return true;
  }
  field.clear();
  return append_decoded(field, t.value);
}

// A journalled path is sync_folder + path, where path is empty (the share root) or begins with "/".
// Anything else was written under another content root and would replay a wrong path.
bool read_path(const tag_view& t, const std::string& sync_folder, std::string& out, std::string* error) {
  std::string decoded;
  std::string_view value = t.value;
  if (t.coded) {
    if (!append_decoded(decoded, t.value)) return fail(error, bad_escape(t));
    value = decoded;
  }
  const size_t n = sync_folder.size();
  const bool below = value.size() >= n && value.compare(0, n, sync_folder) == 0 &&
                     (value.size() == n || value[n] == '/');
  if (!below)
    return fail(error, "journalled path [" + std::string(value) + "] does not lie below the content root [" +
                           sync_folder + "].");
  if (value.size() == n) out = "/";
  else out.assign(value.data() + n, value.size() - n);
  return true;
}

}  // namespace

size_t entry_line_bound(const index_iface_props& p, const std::string& sync_folder, const std::string* old_path) {
  size_t texts = p.path.size() + sync_folder.size() + p.version_guid.size() + p.object_guid.size() +
                 p.parent_guid.size() + p.link_target.size() + p.xattr.size();
  size_t n = kFixedLineBound + coded_bound(texts) + 8 * kTextRoom + tag_writer::kStoreRoom;
  for (const auto& kv : p.custom_props)
    n += kTextRoom + sizeof(kCustomPrefix) + coded_bound(kv.first.size() + 1 + kv.second.size());
  if (old_path) n += kTextRoom + coded_bound(sync_folder.size() + old_path->size());
  return n;
}

IIFACE_HOT size_t write_entry_line(char* out, ops op, const index_iface_props& p, bool to_journal, const std::string& sync_folder,
                        const std::string* old_path, bool* any_coded) {
  tag_writer line(out);
  line.raw(kLineStart, sizeof kLineStart - 1);
  add_op_group(line, op, p, to_journal);
  if (p.is_extent != 1) {
    line.tag(kAddVersion);
    line.raw('1');
  }
  add_identity_group(line, op, p, to_journal);
  int type = object_type(op, p);
  if (type != -1) line.number(kObjectType, type);
  add_attributes(line, p);
  add_path(line, p, to_journal, sync_folder);
  if (to_journal) {
    // Only an add carries its version time to the index server; a journal keeps every change's, so
    // that a replayed change is seen by the same queries as the live one.
    if (op != index_iface_props::IDX_OP_ADD && p.vtime != -1) line.number(kVtime, static_cast<long long>(p.vtime));
    if (old_path && !old_path->empty()) rooted_path(line, kOldPath, sync_folder, *old_path);
  }
  line.raw('|');
  line.raw('\n');
  if (any_coded) *any_coded = line.any_coded();
  return line.size();
}

bool read_entry_line(std::string_view line, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path, std::string* error) {
  if (old_path) old_path->clear();
  tag_reader tags(line);
  tag_view t;
  bool keyed_by_version = false;
  std::string key, value;
  while (tags.next(t)) {
    bool read = true;
    switch (t.id) {
      case tag::unknown:
      case tag::show:
      case tag::add_version:
      case tag::object_type:
      case tag::leaf_name: break;
      case tag::add: out.idx_ops = index_iface_props::IDX_OP_ADD; break;
      case tag::upd: out.idx_ops = index_iface_props::IDX_OP_UPD; break;
      case tag::del: out.idx_ops = index_iface_props::IDX_OP_DEL; break;
      case tag::ren: out.idx_ops = index_iface_props::IDX_OP_REN; break;
      case tag::version_key:
        keyed_by_version = true;
        read = set_text(t, out.version_guid);
        break;
      case tag::version_guid: read = set_text(t, out.version_guid); break;
      case tag::object_guid: read = set_text(t, out.object_guid); break;
      case tag::parent_guid: read = set_text(t, out.parent_guid); break;
      case tag::link_target: read = set_text(t, out.link_target); break;
      case tag::xattr: read = set_text(t, out.xattr); break;
      case tag::custom_prop:
        if (const char* why = read_custom(t, key, value))
          return fail(error, std::string(why) + " at byte " + std::to_string(t.offset));
        out.custom_props[key] = value;
        break;
      case tag::path:
        if (!read_path(t, sync_folder, out.path, error)) return false;
        break;
      case tag::old_path: {
        // Checked even when not asked for: a line whose old path lies under another root is damaged.
        std::string unasked;
        if (!read_path(t, sync_folder, old_path ? *old_path : unasked, error)) return false;
        break;
      }
      // The validity flags follow the presence of the tag, not the value.
      case tag::mode: scan_u(t.value, out.mode); out.mode_valid = true; break;
      case tag::uid: scan_u(t.value, out.uid); out.uid_valid = true; break;
      case tag::gid: scan_u(t.value, out.gid); out.gid_valid = true; break;
      case tag::size: scan_signed<long long>(t.value, out.size); break;
      case tag::vtime: scan_signed<long long>(t.value, out.vtime); break;
      case tag::dtime: scan_signed<long long>(t.value, out.dtime); break;
      case tag::extent_size: scan_signed<long long>(t.value, out.extent_size); break;
      case tag::extent_number: scan_signed<long long>(t.value, out.extent_number); break;
      case tag::atime: scan_signed<long>(t.value, out.atime); break;
      case tag::ctime: scan_signed<long>(t.value, out.ctime); break;
      case tag::mtime: scan_signed<long>(t.value, out.mtime); break;
      case tag::vtime_sec: scan_signed<long>(t.value, out.vtime_sec); break;
      case tag::extent_present: scan_d(t.value, out.extent_present); break;
      case tag::is_extent: scan_d(t.value, out.is_extent); break;
    }
    if (!read) return fail(error, bad_escape(t));
  }
  if (tags.fault()) return fail(error, std::string(tags.fault()) + " at byte " + std::to_string(tags.fault_offset()));
  if (keyed_by_version && out.object_guid.empty()) out.object_guid = out.version_guid;
  return true;
}

}  // namespace line_codec
