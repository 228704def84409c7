// iiface mount SOURCE MOUNTPOINT: a file server that serves SOURCE at MOUNTPOINT through FUSE and
// records every change it makes through the share's interface object (mount_fs.h, mount_record.h),
// with a view of the past below MOUNTPOINT (mount_past.h). The index is made equal to SOURCE first
// (as `iiface index` does); unmounting flushes, so that every change is on the index server when
// the command ends.
#include <CLI/CLI.hpp>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "mount_fs.h"
#include "mount_past.h"
#include "mount_record.h"
#include "recorder.h"
#include "share_session.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

// Filled in by the command line parser; the initial values hold for options not given. The ranges
// of flush_seconds (1 to 3600) and threads (1 to 256) are checked when the options are parsed,
// past_dir only later in check_past_dir.
struct MountOptions {
  std::string source, mountpoint;
  std::string past_dir = ".at";
  bool plain = false;
  int32_t flush_seconds = 2;
  int32_t threads = 16;
};

// Compares whole path components: "/a/b" is below "/a", but "/ab" is not, because the character
// after the prefix must be a slash. A path counts as below itself. "/" is a case of its own since
// it already ends in the slash. Both arguments must be absolute and resolved, without a trailing
// slash; the comparison is on text alone.
bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/'));
}

// /proc/self/mountinfo writes a mount point's space, tab, newline and backslash as \ooo.
std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is a backslash and three octal digits, so three more characters must be there:
    // "\040" is octal 40, which is 32, a space. Any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Looks for an exact match with the fifth field of a mountinfo line, so path must already be
// resolved by realpath. If the file cannot be opened, no line is read and the answer is false.
bool is_mount_point(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, dev, root, point;
    // The escapes are decoded only after the line is split at white space; decoded earlier, a
    // space in a mount point would break the field in two.
    if ((words >> id >> parent >> dev >> root >> point) && unescape_mountinfo(point) == path) return true;
  }
  return false;
}

bool is_empty_dir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) die(errno_text("cannot list the mount point " + path, errno), kExitUsage);
  bool empty = true;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  closedir(d);
  return empty;
}

// Returns the resolved mount point or ends the command. source must be resolved too, since the
// nesting tests compare the two as text. What is wrong with the arguments ends with kExitUsage, a
// mount point already in use with kExitBusy.
std::string checked_mountpoint(const std::string& given, const std::string& source) {
  char buf[PATH_MAX];
  if (!realpath(given.c_str(), buf)) {
    if (errno == ENOTCONN)
      die(given + ": a FUSE mount whose server has gone is still there (unmount it with fusermount3 -u " + given + ")",
          kExitBusy);
    die(errno_text("mount point " + given, errno), kExitUsage);
  }
  std::string mp = buf;
  struct stat st;
  if (stat(mp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) die("mount point " + given + ": not a directory", kExitUsage);
  // Tested in both directions, because either nesting breaks the mount. SOURCE and mount point
  // being the same directory is caught here already, as below() is true for equal paths.
  if (below(source, mp))
    die("SOURCE " + source + " lies inside the mount point " + mp + ": the mount would hide it", kExitUsage);
  if (below(mp, source))
    die("the mount point " + mp + " lies inside SOURCE " + source + ": the mount would serve itself", kExitUsage);
  // Comes before the test for emptiness: a mounted file system with nothing in it would pass that
  // one.
  if (is_mount_point(mp)) die("the mount point " + mp + " is busy: something is mounted there already", kExitBusy);
  if (!is_empty_dir(mp)) die("the mount point " + mp + " is not empty: the mount would hide what is in it", kExitBusy);
  return mp;
}

bool on_path(const char* program) {
  const char* path = getenv("PATH");
  // Without PATH the two usual system directories are searched. Empty entries of PATH are skipped,
  // not taken as the current directory.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

void check_fuse() {
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    die(errno_text("/dev/fuse", errno) + ": FUSE is not available here (load the fuse module; a container needs "
        "the device passed in)", kExitUnavailable);
  // Only an unprivileged mount goes through the helper; root mounts directly.
  if (geteuid() != 0 && !on_path("fusermount3"))
    die("fusermount3 is missing (Debian package fuse3): an unprivileged mount needs it", kExitUnavailable);
}

void check_past_dir(const std::string& name, const std::string& source) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    die("--past-dir " + name + ": a single folder name is needed", kExitUsage);
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link of that name counts as an entry too.
  if (lstat((source + "/" + name).c_str(), &st) == 0)
    die("SOURCE has an entry named " + name + ", which the past view would hide: choose its folder with "
        "--past-dir NAME", kExitUsage);
}

void print_summary(const MountTally& t, uint64_t throttle_ms) {
  printf("Unmounted. Recorded %llu adds, %llu new versions, %llu updates, %llu deletes and %llu renames; all "
         "flushed to the index server.\n",
         (unsigned long long)t.adds, (unsigned long long)t.versions, (unsigned long long)t.updates,
         (unsigned long long)t.deletes, (unsigned long long)t.renames);
  // This line and the two below appear only when their number is not zero, so an undisturbed mount
  // ends with the one line above.
  if (throttle_ms)
    printf("The library held changes back for %llu ms in all while the index server caught up.\n",
           (unsigned long long)throttle_ms);
  if (t.refused)
    printf("Refused %llu changes with EIO or EINVAL, SOURCE left as it was.\n", (unsigned long long)t.refused.load());
  if (t.unrecorded)
    printf("%llu changes were applied but not recorded (listed on stderr); the next mount reconciles them.\n",
           (unsigned long long)t.unrecorded.load());
}

// Leaves setup.recorder and setup.past as MountSetup initialises them; run_mount sets them only on
// the recording path.
int run_plain(const MountOptions& o, MountSetup& setup) {
  std::string why;
  auto announce = [&] {
    printf("mounted %s at %s (plain passthrough: nothing is recorded); Ctrl-C or fusermount3 -u %s unmounts\n",
           setup.source.c_str(), setup.mountpoint.c_str(), setup.mountpoint.c_str());
    // The command goes on running after this line. When stdout is a pipe or a file it is fully
    // buffered, and a waiting script would not see the announcement without the flush.
    fflush(stdout);
  };
  if (!serve_mount(setup, announce, why)) die("cannot mount " + o.source + ": " + why);
  printf("Unmounted.\n");
  return kExitOk;
}

int run_mount(Globals& g, const MountOptions& o) {
  MountSetup setup;
  setup.source = resolved_dir(o.source);
  setup.mountpoint = checked_mountpoint(o.mountpoint, setup.source);
  setup.max_threads = o.threads;
  check_fuse();
  // With a umask of its own the server would cut the modes twice: a caller with umask 002 creates
  // a file as 0664, and a server umask of 022 would make that 0644.
  umask(0);  // the kernel has applied the caller's umask to the modes it passes
  // Branches off before the Runtime is built, so a plain mount opens no share and starts no
  // server. The name of the past folder is not checked either.
  if (o.plain) return run_plain(o, setup);
  check_past_dir(o.past_dir, setup.source);

  Runtime rt(g);
  if (below(rt.ws->dir(), setup.mountpoint))
    die("the data directory " + rt.ws->dir() + " lies inside the mount point: the library would write through "
        "its own mount", kExitUsage);
  ShareInfo share = rt.ws->share_for_root(setup.source, g.share);
  // Must precede the backend, the session and the file server, because a thread inherits the
  // signal mask of the thread that creates it.
  keep_stop_signals_from_new_threads();
  rt.start_backend(g, true);  // lookups from other processes find this server while the mount runs
  SessionOptions so;
  so.flush_after_seconds = o.flush_seconds;
  // Uses the workspace in rt, so it is declared after rt and destroyed before it. The recorder and
  // the past view below use the session in turn; keep this order of declarations.
  ShareSession session(*rt.ws, share, so);
  GuidSpace guids(share.namespace_id);
  {
    // This recorder lives only in this block: the tree is recorded and flushed, and the recorder
    // gone, before MountRecorder starts on the same session and GUID space. The two results,
    // reconciled and removed, are not used here.
    Recorder first(session, guids, 0, nullptr);
    bool reconciled = false;
    uint64_t removed = 0;
    record_share_tree(session, guids, first, reconciled, removed);
    session.flush("the first flush");
  }
  MountRecorder recorder(session, guids, setup.source);
  PastView past(session, guids, setup.source, o.past_dir);
  // setup only borrows these two locals, so they have to stay alive until serve_mount returns.
  setup.recorder = &recorder;
  setup.past = &past;
  setup.past_dir = o.past_dir;
  auto announce = [&] {
    printf("mounted %s at %s as share \"%s\" (server %s); the past in %s/%s/TIME/; Ctrl-C or fusermount3 -u %s "
           "unmounts\n", setup.source.c_str(), setup.mountpoint.c_str(), share.name.c_str(), rt.backend->url().c_str(),
           setup.mountpoint.c_str(), o.past_dir.c_str(), setup.mountpoint.c_str());
    fflush(stdout);
  };
  std::string why;
  if (!serve_mount(setup, announce, why)) die("cannot mount " + setup.source + ": " + why);
  // Runs once the file server has returned, when no more changes can come through the mount, and
  // before the summary, which says that all is flushed.
  session.flush("the final flush");
  print_summary(recorder.tally(), session.counter("delay_ms"));
  return kExitOk;
}

}  // namespace

void add_mount_command(CLI::App& app, Globals& g) {
  // Parsing happens after this function has returned, so the options live on the heap and the
  // callbacks share their ownership. The callback runs nothing itself; it only stores the command
  // in g.run. g is held by reference and must outlive the parser.
  auto o = std::make_shared<MountOptions>();
  CLI::App* cmd = app.add_subcommand("mount", "Serve a directory through FUSE and record every change made there");
  cmd->add_option("SOURCE", o->source, "Directory to serve; it is the share's root")->required();
  cmd->add_option("MOUNTPOINT", o->mountpoint, "Empty directory to serve it at")->required();
  cmd->add_option("--past-dir", o->past_dir, "Folder below MOUNTPOINT that shows the past as MOUNTPOINT/NAME/TIME/ "
                  "(default .at)");
  cmd->add_flag("--plain", o->plain, "Serve without the library: a plain passthrough that records nothing "
                "(the benchmark's peer)");
  cmd->add_option("--flush-seconds", o->flush_seconds, "Flush period of the library")->check(CLI::Range(1, 3600));
  cmd->add_option("--threads", o->threads, "Idle FUSE worker threads kept")->check(CLI::Range(1, 256));
  cmd->callback([&g, o] { g.run = [&g, o] { return run_mount(g, *o); }; });
}

}  // namespace iiface_tool
