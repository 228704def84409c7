// The library's entry lines: the calling thread's line buffer, the replay's reader and the check of
// what a record may hold. The line format itself (tags, encoding, writer, reader) is line_codec's
// (line_codec/line_codec.h, entry_record.h), shared with the tools and the reference server; writing
// lines to files is journal_writer's.
#pragma once

#include <string>

#include "index_iface.h"
#include "line_codec.h"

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
  // Whether a value had to be coded; a line without one needs no check_line_safe() of its record.
  bool coded() const { return coded_; }

 private:
  const char* data_;
  size_t size_;
  bool coded_ = false;
};

// Reads one entry line (NUL-terminated, without its newline) into out, which should start at its
// defaults (line_codec::read_entry_line). EINVAL, with the reason logged, for a line that does not
// follow the grammar or whose path lies outside sync_folder; 0 otherwise.
// old_path, when given, receives the old path that a journalled rename or move carries ("" when none).
int parse_entry_line(char* line, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path = nullptr);
// The same for a line of len bytes whose length the caller already knows.
int parse_entry_line(const char* line, size_t len, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path = nullptr);
// The same without the log: the reason goes to *why, for log_unparsed_line() to log when it is due
// (a line read ahead on another thread is refused only once the lines before it went in).
int parse_entry_line(const char* line, size_t len, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path, std::string* why);
void log_unparsed_line(const std::string& why);

// 0 when the record's texts can be recorded; otherwise logs, under function, which field cannot and
// returns EINVAL. A line carries any bytes, but the interface's texts are C strings where they meet
// the file system, the caches' keys and the lookups' selectors: none may hold a NUL.
int check_line_safe(const index_iface_props& props, const char* function);
