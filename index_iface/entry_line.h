// The entry line: the one text record of journal files and collect files.
//
// A line is "*??", a run of tags "|<NAME>value", and "|\n". Nothing is escaped, so a text value that
// holds a tag delimiter cannot be read back; check_line_safe() refuses such records before they are
// recorded. The tag names below are the only spelling of the format: the writer
// (append_entry_line, thread_line) and the reader (parse_entry_line) both use them. Writing lines to
// files is journal_writer's.
#pragma once

#include <string>

#include "iiface_state.h"

namespace entry_tag {
constexpr const char kLineStart[] = "*??";
constexpr const char kAdd[] = "ADD";
constexpr const char kShow[] = "SHOW";
constexpr const char kVtime[] = "VTIM";
constexpr const char kVtimeSec[] = "VTMS";
constexpr const char kUpd[] = "UPD";
constexpr const char kDel[] = "DEL";
constexpr const char kRen[] = "REN";
constexpr const char kAddVersion[] = "ADDV";
constexpr const char kVersionGuid[] = "VGID";
constexpr const char kVersionKey[] = "UKEY";
constexpr const char kObjectGuid[] = "BAP";
constexpr const char kParentGuid[] = "EPG";
constexpr const char kObjectType[] = "OTYP";
constexpr const char kSize[] = "FS";
constexpr const char kMode[] = "MODE";
constexpr const char kUid[] = "UID";
constexpr const char kGid[] = "GID";
constexpr const char kAtime[] = "ATIME";
constexpr const char kCtime[] = "CTIME";
constexpr const char kMtime[] = "MTIME";
constexpr const char kDtime[] = "DTIM";
constexpr const char kExtentPresent[] = "EXTP";
constexpr const char kExtentSize[] = "EXSZ";
constexpr const char kIsExtent[] = "IEXT";
constexpr const char kExtentNumber[] = "EXTN";
constexpr const char kLinkTarget[] = "LNKT";
constexpr const char kXattr[] = "XATTR";
constexpr const char kCustomProp[] = "CPRP";
constexpr const char kCustomPrefix[] = "custom_";
constexpr const char kPath[] = "ERP";
constexpr const char kLeafName[] = "LFN";
// Journal form only, last on the line: where a renamed or moved item was (sync_folder + path).
// Readers that do not know it skip it.
constexpr const char kOldPath[] = "OLDP";
}  // namespace entry_tag

// The bytes of one entry line for props, newline included. to_journal selects the journal form
// (path as sync_folder + path) over the collect form (leaf name); op selects the operation tags.
std::string build_entry_line(index_iface_props::ops op, const index_iface_props& props, bool to_journal,
                             const std::string& sync_folder);
// The same, appended to line.
void append_entry_line(std::string& line, index_iface_props::ops op, const index_iface_props& props,
                       bool to_journal, const std::string& sync_folder);

// The entry line of one append, built in the calling thread's buffer, which every line of the thread
// reuses: so a thread holds one thread_line at a time, and its text lives as long as the object. A
// buffer grown for an outsized line is let go when the object is destroyed.
class thread_line {
 public:
  // old_path, when given and not empty, is carried as the journal form's last tag.
  thread_line(index_iface_props::ops op, const index_iface_props& props, bool to_journal,
              const std::string& sync_folder, const std::string* old_path = nullptr);
  ~thread_line();
  thread_line(const thread_line&) = delete;
  thread_line& operator=(const thread_line&) = delete;
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_;
  size_t size_;
};

// Reads one entry line (without its newline; the buffer is modified) into out, which should start at
// its defaults. A journalled path must begin with sync_folder followed by "/" or nothing: any other
// value would replay a wrong path, so the line is refused with EINVAL and a message naming the value.
// 0 otherwise. Never reads outside the line; a tag without a value is ignored.
// old_path, when given, receives the old path that a journalled rename or move carries ("" when none).
int parse_entry_line(char* line, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path = nullptr);

// 0 when every text value that an entry line would carry for props can be read back as written;
// otherwise logs, under function, which field cannot be carried and returns EINVAL. Values may not
// hold a newline, a NUL, "|", "<" or ">"; custom keys and values also no ":" and may not be empty.
int check_line_safe(const index_iface_props& props, const char* function);
