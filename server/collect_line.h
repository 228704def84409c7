// Parsing of collect-form entry lines, the lines of the collect files that transactions carry.
//
// The line's grammar, its tags and the coded form of values that hold delimiters are the shared
// codec's (line_codec.h, docs/formats.md). A line that does not read cleanly as known tags is
// refused rather than guessed at, because a wrongly read line would put a wrong item into the index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace iiface_server {

enum class CollectOp { kAdd, kUpdate, kDelete };

// One parsed line. Optional fields are those the line carries; an update merges exactly those.
struct CollectEntry {
  CollectOp op = CollectOp::kAdd;  // kUpdate for a line without an operation tag
  bool op_given = true;            // false: the line had no operation tag
  bool keyed_by_version = false;  // "UKEY": an extent update named by its version GUID
  std::string version_guid;       // "VGID" or "UKEY"; may be empty
  std::string object_guid;        // "BAP"; may be empty when the version GUID names the item
  std::optional<std::string> parent_guid, leaf_name, link_target, xattr;
  std::optional<int64_t> vtime, vtime_sec, object_type, size, mode, uid, gid, atime, ctime, mtime,
      dtime, extent_present, extent_size, is_extent, extent_number;
  std::map<std::string, std::string> custom_props;  // key without the "custom_" prefix
};

// Parses one line without its newline into *out. Returns the empty string on success, otherwise
// a short reason naming the offending tag.
std::string parse_collect_line(std::string_view line, CollectEntry* out);

}  // namespace iiface_server
