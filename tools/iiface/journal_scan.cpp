/*
 * Finds journal files, checks whether each of their lines could be replayed, and cuts an
 * incomplete last line off a journal. A scan loads the whole file and splits it at newlines; a
 * line that passes goes to the visitor, one that fails is listed as damage, and bytes after the
 * last newline are reported as a torn tail. The repair works from such a report, not from a scan
 * of its own, so it first checks that the file still has the size the report gives. It changes the
 * journal only after a full copy has been written and synced beside it.
 */
#include "journal_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "entry_record.h"
#include "journal_tail.h"
#include "line_codec.h"
#include "replay_rule.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

const char kJournalPrefix[] = "collect_file_";
// Does not begin with the journal prefix, so a directory search does not pick up a saved copy as a
// journal.
const char kSavedPrefix[] = "repair-saved.";

// The result is judged by error alone, so the caller must pass it in empty. After a failed read,
// data holds what was read up to then.
bool read_whole(const std::string& path, std::string& data, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(path, errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno_text("read " + path, errno);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return error.empty();
}

// The content root of the first journalled path: "/5/docs/a" -> "/5"; "//docs/a" -> "/"; "/5" -> "/5".
std::string guess_sync_folder(const std::string& data) {
  for (size_t pos = 0; pos < data.size();) {
    size_t nl = data.find('\n', pos);
    // An unfinished last line is searched too, so a journal holding nothing else can still yield
    // its root.
    if (nl == std::string::npos) nl = data.size();
    line_codec::tag_reader tags(std::string_view(data).substr(pos, nl - pos));
    line_codec::tag_view t;
    while (tags.next(t)) {
      std::string path;
      if (t.id != line_codec::tag::path || !line_codec::read_text(t, path)) continue;
      if (path.compare(0, 2, "//") == 0) return "/";
      return path.substr(0, path.find('/', 1));
    }
    pos = nl + 1;
  }
  return "/";
}

// Why a whole line (without its newline) cannot be replayed; "" when it can.
std::string line_fault(const std::string& line, const std::string& sync_folder, index_iface_props& record) {
  // Tested before the line is decoded, since a line with a NUL is refused whatever its fields say.
  if (line.find('\0') != std::string::npos)
    return "NUL byte at line offset " + std::to_string(line.find('\0')) + " (the replay would drop what follows)";
  // Asked for, the old path is checked against the content root as the replay checks it.
  std::string old_path, why;
  if (!line_codec::read_entry_line(line, sync_folder, record, &old_path, &why)) return why;
  if (const char* refused = replay_refusal(record)) return refused;
  return "";
}

}  // namespace

// Damage does not stop the scan: later lines are still checked and visited, in file order. When
// the file cannot be read, the report carries only the path and the error.
JournalReport scan_journal(const std::string& path, const std::string& sync_folder, const RecordVisitor& visit) {
  JournalReport rep;
  rep.path = path;
  std::string data;
  if (!read_whole(path, data, rep.read_error)) return rep;
  rep.size = data.size();
  rep.sync_folder = sync_folder.empty() ? guess_sync_folder(data) : sync_folder;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // pos is always the start of a line here. For the six bytes "ab\n\ncd" the loop counts two
    // lines, then finds no newline from 4 on and reports a tail at offset 4 of length 2. That tail
    // is not counted as a line.
    if (nl == std::string::npos) {
      rep.torn_tail = true;
      rep.tail_offset = pos;
      rep.tail_length = data.size() - pos;
      rep.torn_append = journal_tail_is_torn_append(data.data() + pos, rep.tail_length, data.size());
      break;
    }
    ++rep.lines;
    // An empty line raises the line count, which keeps later line numbers right, but is neither a
    // record nor damage.
    if (nl > pos) {
      index_iface_props record;
      std::string fault = line_fault(data.substr(pos, nl - pos), rep.sync_folder, record);
      if (!fault.empty()) {
        rep.damage.push_back({rep.lines, pos, fault});
      } else {
        ++rep.records;
        if (visit) visit(rep.lines, pos, record);
      }
    }
    pos = nl + 1;
  }
  return rep;
}

// A path that is not a directory is returned as it is, whatever its name. For a directory, its own
// journals are preferred; its direct subdirectories are searched only when it has none, and
// nothing deeper is.
std::vector<std::string> journal_files(const std::string& file_or_dir) {
  struct stat st;
  if (stat(file_or_dir.c_str(), &st) != 0) die(errno_text(file_or_dir, errno));
  if (!S_ISDIR(st.st_mode)) return {file_or_dir};
  DIR* d = opendir(file_or_dir.c_str());
  if (!d) die(errno_text(file_or_dir, errno));
  std::vector<std::string> journals, subdirs;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name, full = file_or_dir + "/" + name;
    if (name == "." || name == "..") continue;
    struct stat est;
    if (name.compare(0, strlen(kJournalPrefix), kJournalPrefix) == 0)
      journals.push_back(full);
    else if (stat(full.c_str(), &est) == 0 && S_ISDIR(est.st_mode))
      subdirs.push_back(full);
  }
  closedir(d);
  std::sort(journals.begin(), journals.end());
  if (!journals.empty()) return journals;
  // Sorting the directories, then the names within each, makes the result independent of readdir's
  // order and keeps the journals of one directory together.
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& sub : subdirs) {
    DIR* sd = opendir(sub.c_str());
    if (!sd) continue;  // an unreadable subdirectory is not a collect directory we were asked about
    std::vector<std::string> found;
    while (struct dirent* e = readdir(sd))
      if (strncmp(e->d_name, kJournalPrefix, strlen(kJournalPrefix)) == 0) found.push_back(sub + "/" + e->d_name);
    closedir(sd);
    std::sort(found.begin(), found.end());
    journals.insert(journals.end(), found.begin(), found.end());
  }
  return journals;
}

std::vector<std::pair<std::string, size_t>> crowded_collect_dirs(const std::vector<std::string>& journals) {
  std::map<std::string, size_t> per_dir;
  // The key keeps its final slash: "/c/collect_file_1" counts under "/c/". Without a slash, npos +
  // 1 wraps to 0 and the key is empty. Directories with three or more journals are returned, in
  // key order.
  for (const std::string& j : journals) ++per_dir[j.substr(0, j.rfind('/') + 1)];
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& kv : per_dir)
    if (kv.second > 2) out.emplace_back(kv.first, kv.second);
  return out;
}

namespace {

std::string free_saved_name(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // "/c/collect_file_1" becomes "/c/repair-saved.collect_file_1.orig", then the same with ".1",
  // ".2" and so on while the name is taken, so earlier copies are kept.
  std::string base = kSavedPrefix + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".orig";
  std::string name = dir + base;
  for (int n = 1; access(name.c_str(), F_OK) == 0; ++n) name = dir + base + "." + std::to_string(n);
  return name;
}

bool copy_synced(int from_fd, const std::string& to, std::string& error) {
  // O_EXCL makes the creation fail if the name was taken after it was chosen, instead of
  // overwriting that file.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    error = errno_text("cannot create " + to, errno);
    return false;
  }
  char buf[1 << 16];
  ssize_t n = 0;
  // The output's own position, the number of bytes written so far, is the offset to read from, so
  // from_fd's position neither matters nor moves. The loop ends with n at 0 only when the end of
  // the source was reached.
  while ((n = pread(from_fd, buf, sizeof buf, lseek(out, 0, SEEK_CUR))) > 0) {
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      n = -1;
      break;
    }
  }
  bool ok = n == 0 && fsync(out) == 0;
  // The message is built before close() and unlink(), which may change errno.
  if (!ok) error = errno_text("cannot copy to " + to, errno);
  close(out);
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace

// Returns true also when there is no torn tail; result.changed tells whether the file was cut.
bool repair_journal(const JournalReport& rep, RepairResult& result) {
  result = RepairResult();
  if (!rep.read_error.empty()) {
    result.message = "cannot repair: " + rep.read_error;
    return false;
  }
  // Cutting the tail cannot mend an earlier line, so such a journal is left untouched and the
  // first problem is named.
  if (!rep.damage.empty()) {
    const JournalProblem& p = rep.damage.front();
    result.message = "refusing to repair " + rep.path + ": damage before the last line (line " +
                     std::to_string(p.line) + " at byte " + std::to_string(p.offset) + ": " + p.what + ")";
    return false;
  }
  if (!rep.torn_tail) {
    result.message = rep.path + ": nothing to repair";
    return true;
  }
  int fd = open(rep.path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  // tail_offset holds only for the content that was scanned. If 100 bytes were scanned with a tail
  // at 90 and the file now has 150, a cut at 90 would also drop what was appended since.
  if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != rep.size) {
    result.message = fd < 0 ? errno_text("cannot open " + rep.path, errno)
                            : "refusing to repair " + rep.path + ": it changed since it was checked";
    if (fd >= 0) close(fd);
    return false;
  }
  std::string saved = free_saved_name(rep.path), error;
  bool ok = copy_synced(fd, saved, error);
  // Reached only with the copy complete. The cut leaves the file ending just after its last
  // newline, or empty when the tail began at 0.
  if (ok && (ftruncate(fd, static_cast<off_t>(rep.tail_offset)) != 0 || fsync(fd) != 0)) {
    error = errno_text("cannot cut " + rep.path, errno);
    ok = false;
  }
  close(fd);
  if (!ok) {
    result.message = error;
    return false;
  }
  result.changed = true;
  result.saved_as = saved;
  result.message = rep.path + ": cut the incomplete last line (" + std::to_string(rep.tail_length) +
                   " bytes at byte " + std::to_string(rep.tail_offset) + "); the original is kept as " + saved;
  return true;
}

}  // namespace iiface_tool
