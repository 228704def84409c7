// The library's side of entry lines (entry_line.h); the format is line_codec's.
#include "entry_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "entry_record.h"
#include "hot_path.h"
#include "log_writer.h"

namespace {

// Label passed to the log for refused lines, whichever overload read them.
const char kParseFn[] = "int parse_entry_line(char*, const std::string&, index_iface_props&, std::string*)";

// Room kept between lines; a line that needs more gets a buffer of its own size, let go afterwards.
constexpr size_t kKeptLineRoom = 1u << 16;

struct line_room {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};
// One buffer per thread, so building a line takes no lock; the thread's exit frees it.
thread_local line_room t_line_room;

}  // namespace

std::string build_entry_line(index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                             const std::string& sync_folder) {
  std::string line;
  append_entry_line(line, op, p, to_journal, sync_folder);
  return line;
}

void append_entry_line(std::string& out, index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                       const std::string& sync_folder) {
  // This borrows the thread's buffer, so it must not run while the same thread still holds a
  // thread_line: the new line would overwrite that one's text or free it by growing the buffer.
  thread_line line(op, p, to_journal, sync_folder);
  out.append(line.data(), line.size());
}

IIFACE_HOT thread_line::thread_line(index_iface_props::ops op, const index_iface_props& props, bool to_journal,
                         const std::string& sync_folder, const std::string* old_path) {
  line_room& room = t_line_room;
  // The writer below is given no buffer size, so this bound, taken from the same props, folder and
  // old path, is what keeps it inside the buffer.
  const size_t bound = line_codec::entry_line_bound(props, sync_folder, old_path);
  if (bound > room.size) {
    // Grown without copying: no earlier line is needed again.
    const size_t size = std::max(bound, size_t{4096});
    // The allocation comes before the reset and the new size after it, so when it throws, the old
    // buffer and its size still match.
    room.bytes.reset(new char[size]);
    room.size = size;
  }
  data_ = room.bytes.get();
  size_ = line_codec::write_entry_line(room.bytes.get(), op, props, to_journal, sync_folder, old_path, &coded_);
}

thread_line::~thread_line() {
  line_room& room = t_line_room;
  // A buffer of exactly 65536 bytes is kept, one of 65537 is freed. The size must drop to 0 with
  // the pointer, or the next line would skip the allocation and write through null.
  if (room.size > kKeptLineRoom) {
    room.bytes.reset();
    room.size = 0;
  }
}

int parse_entry_line(char* line, const std::string& sync_folder, index_iface_props& out, std::string* old_path) {
  return parse_entry_line(line, strlen(line), sync_folder, out, old_path);
}

int parse_entry_line(const char* line, size_t len, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path) {
  std::string why;
  const int r = parse_entry_line(line, len, sync_folder, out, old_path, &why);
  if (r != 0) log_unparsed_line(why);
  return r;
}

int parse_entry_line(const char* line, size_t len, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path, std::string* why) {
  return line_codec::read_entry_line(std::string_view(line, len), sync_folder, out, old_path, why) ? 0 : EINVAL;
}

void log_unparsed_line(const std::string& why) { ZO_LOG(-1, kParseFn, "INDEX_IFACE: Error: %s", why.c_str()); }

// ---- what a record may hold

namespace {

int refuse(const char* function, const char* field, const std::string& value) {
  // The value prints only up to its first NUL, so the log shows the part before it.
  ZO_LOG(-1, function, "INDEX_IFACE: Error: %s [%s] holds a NUL byte, which no name, key or selector can hold.",
         field, value.c_str());
  return EINVAL;
}

// Every mutation scans all its texts, which are mostly short: sixteen bytes at a time, a short text
// in one vector padded with a harmless letter, and no call.
typedef unsigned char bytes16 __attribute__((vector_size(16)));

bool any_nul(const char* at) {
  bytes16 v;
  memcpy(&v, at, sizeof v);
  // The comparison sets each byte lane to all ones where the text byte is zero and to 0 elsewhere,
  // so a nonzero half means a hit.
  const bytes16 hit = v == 0;
  uint64_t halves[2];
  memcpy(halves, &hit, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool holds_nul(const std::string& s) {
  const char* at = s.data();
  const size_t n = s.size();
  if (n == 0) return false;
  if (n < 16) {
    char padded[16];
    // The padding must not be zero, or every short text would count as holding a NUL.
    memset(padded, 'a', sizeof padded);
    memcpy(padded, at, n);
    return any_nul(padded);
  }
  // The strict bound leaves the last block to the return below: 16 bytes skip the loop, while 40
  // bytes are read at 0 and 16, then at 24.
  for (size_t i = 0; i + 16 < n; i += 16)
    if (any_nul(at + i)) return true;
  return any_nul(at + n - 16);  // the last sixteen, overlapping the loop's last
}

}  // namespace

int check_line_safe(const index_iface_props& p, const char* function) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"path", &p.path},           {"version_guid", &p.version_guid}, {"object_guid", &p.object_guid},
      {"parent_guid", &p.parent_guid}, {"link_target", &p.link_target}, {"xattr", &p.xattr}};
  // The first field that fails ends the check, so one call logs at most one field.
  for (const auto& f : fields)
    if (holds_nul(*f.second)) return refuse(function, f.first, *f.second);
  for (const auto& kv : p.custom_props) {
    if (holds_nul(kv.first)) return refuse(function, "custom property key", kv.first);
    if (holds_nul(kv.second)) return refuse(function, "custom property value", kv.second);
  }
  return 0;
}
