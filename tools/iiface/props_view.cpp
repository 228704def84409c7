/*
 * Formats index records as a table, as a detailed list or as JSON. The small helpers at the top
 * decide what counts as unset and turn values into text, so the table and the list share the same
 * placeholder "-". The table prints that placeholder to keep its columns, while the list and the
 * JSON leave unset fields out. Mode, uid and gid have their own valid flags; the other numbers use
 * -1 for unset.
 */
#include "props_view.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "time_text.h"

namespace iiface_tool {
namespace {

bool is_set(long long v) { return v != -1; }

// The extent test comes first, so an extent shows as 'e' whatever its mode says. kind_text
// switches on these letters, so a new letter needs a case there too.
char type_char(const index_iface_props& p) {
  if (p.is_extent == 1) return 'e';
  if (!p.mode_valid) return '?';
  switch (p.mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFREG: return '-';
    case S_IFLNK: return 'l';
    case S_IFBLK: return 'b';
    case S_IFCHR: return 'c';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '?';
  }
}

// Goes by the flag and not by the value, since 0 is a real id (root).
std::string id_text(bool valid, uint32_t id) { return valid ? std::to_string(id) : "-"; }
std::string num_text(long long v) { return is_set(v) ? std::to_string(v) : "-"; }
std::string time_text(long long sec) { return is_set(sec) ? format_time_sec(sec) : "-"; }

// Prefers the field in seconds and otherwise cuts nanoseconds down: 1700000000500000000 becomes
// 1700000000.
long long version_sec(const index_iface_props& p) {
  return is_set(p.vtime_sec) ? p.vtime_sec : (is_set(p.vtime) ? p.vtime / 1000000000LL : -1);
}

std::string display_path(const index_iface_props& p) {
  if (p.is_extent == 1) return "extent " + num_text(p.extent_number) + " of " + p.object_guid;
  std::string path = p.path.empty() ? (p.name.empty() ? "?" : p.name) : p.path;
  if (!p.link_target.empty()) path += " -> " + p.link_target;
  return path;
}

// Builds one JSON object as text. Members appear in call order, and text() and number() skip unset
// values, so a missing key means unset. After a direct key() call the caller must write the value
// to out itself.
struct JsonObject {
  std::ostringstream out;
  bool first = true;
  void key(const char* k) {
    out << (first ? "{" : ",") << json_string(k) << ":";
    first = false;
  }
  void text(const char* k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    out << json_string(v);
  }
  void number(const char* k, long long v) {
    if (!is_set(v)) return;
    key(k);
    out << v;
  }
  // The opening brace is written with the first member, so an object without members needs its own
  // here to become "{}".
  std::string done() { return (first ? std::string("{") : out.str()) + "}"; }
};

}  // namespace

std::string mode_text(const index_iface_props& p) {
  std::string s(1, type_char(p));
  const char* bits = "rwxrwxrwx";
  // The mask moves from 0400 (owner read) down to 0001 (others execute), so a regular file with
  // mode 0640 gives "-rw-r-----". Set-id and sticky bits are not shown.
  for (int i = 0; i < 9; ++i) s += (p.mode_valid && (p.mode & (0400u >> i))) ? bits[i] : '-';
  return s;
}

std::string kind_text(const index_iface_props& p) {
  switch (type_char(p)) {
    case 'e': return "extent";
    case 'd': return "dir";
    case '-': return "file";
    case 'l': return "symlink";
    case 'b': return "blockdev";
    case 'c': return "chardev";
    case 'p': return "fifo";
    case 's': return "socket";
    default: return "unknown";
  }
}

void print_table(std::ostream& out, const std::vector<const index_iface_props*>& items) {
  char line[512];
  snprintf(line, sizeof line, "%-10s %6s %6s %12s %-19s %-19s %s\n", "MODE", "UID", "GID", "SIZE",
           "MODIFIED", "VERSION TIME", "PATH");
  out << line;
  for (const index_iface_props* p : items) {
    // The widths must match those of the heading above.
    snprintf(line, sizeof line, "%-10s %6s %6s %12s %-19s %-19s ", mode_text(*p).c_str(),
             id_text(p->uid_valid, p->uid).c_str(), id_text(p->gid_valid, p->gid).c_str(),
             num_text(p->size).c_str(), time_text(p->mtime).c_str(), time_text(version_sec(*p)).c_str());
    // The path is written outside the fixed buffer, because snprintf would cut a long one short.
    out << line << display_path(*p) << "\n";
  }
}

void print_detail(std::ostream& out, const index_iface_props& p) {
  auto row = [&out](const char* name, const std::string& value) {
    // Drops the "-" that the helpers return for unset values, so callers can pass each field
    // without testing it.
    if (!value.empty() && value != "-") out << "  " << name << ": " << value << "\n";
  };
  row("path", p.path);
  row("name", p.name);
  row("kind", kind_text(p));
  if (p.mode_valid) {
    char octal[16];
    // Prints the whole mode with its type bits, so a regular file with 0644 shows 100644.
    snprintf(octal, sizeof octal, "%o", p.mode);
    row("mode", mode_text(p) + " (" + octal + ")");
  }
  row("object guid", p.object_guid);
  row("version guid", p.version_guid);
  row("parent guid", p.parent_guid);
  row("size", num_text(p.size));
  row("uid", id_text(p.uid_valid, p.uid));
  row("gid", id_text(p.gid_valid, p.gid));
  row("modified", time_text(p.mtime));
  row("changed", time_text(p.ctime));
  row("accessed", time_text(p.atime));
  // The nanosecond value wins here, unlike in the table, because this view has room for the finer
  // time.
  if (is_set(p.vtime)) row("version time", format_time_ns(p.vtime));
  else row("version time", time_text(p.vtime_sec));
  // Here 0 also means not deleted; the JSON form still prints a 0.
  if (is_set(p.dtime) && p.dtime != 0) row("deleted", time_text(p.dtime));
  row("link target", p.link_target);
  if (p.is_extent == 1) row("extent number", num_text(p.extent_number));
  // Has three states: -1 gives no row, 0 gives "no" and other values give "yes".
  if (p.extent_present != -1) row("extents recorded", p.extent_present ? "yes" : "no");
  row("extent size", num_text(p.extent_size));
  row("xattr", p.xattr);
  for (const auto& kv : p.custom_props) row(("property " + kv.first).c_str(), kv.second);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would be negative and fall into the escape branch
  // below; as unsigned they pass through, which keeps UTF-8 text intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string props_json(const index_iface_props& p) {
  JsonObject o;
  o.text("path", p.path);
  o.text("name", p.name);
  o.text("kind", kind_text(p));
  // JSON has no octal numbers, so the mode is in decimal: 0100644 appears as 33188.
  if (p.mode_valid) o.number("mode", p.mode);
  o.text("object_guid", p.object_guid);
  o.text("version_guid", p.version_guid);
  o.text("parent_guid", p.parent_guid);
  o.number("size", p.size);
  if (p.uid_valid) o.number("uid", p.uid);
  if (p.gid_valid) o.number("gid", p.gid);
  o.number("atime", p.atime);
  o.number("ctime", p.ctime);
  o.number("mtime", p.mtime);
  o.number("dtime", p.dtime);
  o.number("vtime", p.vtime);
  o.number("vtime_sec", p.vtime_sec);
  o.number("extent_present", p.extent_present);
  o.number("extent_size", p.extent_size);
  o.number("is_extent", p.is_extent);
  o.number("extent_number", p.extent_number);
  o.text("link_target", p.link_target);
  o.text("xattr", p.xattr);
  if (!p.custom_props.empty()) {
    o.key("custom_props");
    // A separate object with its own first flag, so its commas do not depend on the outer one. If
    // each value is empty, the result is "{}".
    JsonObject c;
    for (const auto& kv : p.custom_props) c.text(kv.first.c_str(), kv.second);
    o.out << c.done();
  }
  return o.done();
}

}  // namespace iiface_tool
