// libFuzzer target for the library's replay of a journal at start, against the journal tool's check
// of the same file. The input, after a first byte that picks the content root, is the one journal of
// a collect directory. The replay must read or refuse it without a crash or a sanitizer report,
// whatever records its lines make in the caches, and the tool must judge it as the replay does:
// "replayable" only for a journal the replay takes whole, and a journal the replay takes either
// replayable or ending in the torn head of an append, which the replay cuts off.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "discard_log.h"
#include "iface_peer.h"
#include "journal_scan.h"
#include "line_checks.h"

namespace {

using fuzz_checks::require;

const char* const kSyncFolders[] = {"/5", "/", "/1234567", "/s|<x>%"};

// A collect directory of this process's own, removed at exit.
struct collect_dir {
  std::string path, journal;
  collect_dir() {
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/iiface_replay_fuzz.XXXXXX";
    require(mkdtemp(&name[0]) != nullptr, "mkdtemp failed", name);
    path = name;
    journal = path + "/collect_file_0000000001";
  }
  ~collect_dir() {
    unlink(journal.c_str());
    rmdir(path.c_str());
  }
};

collect_dir& dir() {
  static collect_dir d;
  return d;
}

void write_journal(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "could not create the journal", path);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    require(n > 0, "could not write the journal", path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

off_t file_size(const std::string& path) {
  struct stat st;
  require(stat(path.c_str(), &st) == 0, "could not stat the journal", path);
  return st.st_size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host layer's writer would log every refused journal to stderr.
  g_ptrLogWriter = std::make_shared<discard_log>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string sync_folder = kSyncFolders[data[0] % (sizeof kSyncFolders / sizeof kSyncFolders[0])];
  const collect_dir& d = dir();
  write_journal(d.journal, data + 1, size - 1);
  const iiface_tool::JournalReport check = iiface_tool::scan_journal(d.journal, sync_folder, nullptr);
  require(check.read_error.empty(), "the check could not read the journal", check.read_error);

  index_iface::args args = index_iface_peer::make_args(d.path.c_str(), "share");
  index_iface iface(args);
  index_iface_peer peer(iface);
  peer.sync_folder() = sync_folder;
  require(peer.set_up_caches() == 0, "no caches");
  const int r = peer.process_old_journal_files(d.path);

  if (check.replayable())
    require(r == 0, "the check calls a journal replayable that the replay refuses", "error " + std::to_string(r));
  if (r == 0) {
    require(check.replayable() || check.torn_append, "the replay takes a journal that the check calls damaged");
    const off_t whole = static_cast<off_t>(check.replayable() ? check.size : check.tail_offset);
    require(file_size(d.journal) == whole, "the replay left the journal at another size");
  }
  return 0;
}
