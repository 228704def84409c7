// iiface demo (also iiface without a command): the library's whole job on this machine, told step
// by step for a newcomer. It records a real directory tree through the embedded reference server,
// flushes, finds, lists, follows a small playground directory live through one change, lists it
// as of before that change, serves a directory through FUSE where the machine allows it (the file
// server itself, recording what is done through it), and ends with the counters and a summary.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <future>
#include <thread>

#include "commands.h"
#include "mount_fs.h"
#include "mount_past.h"
#include "mount_record.h"
#include "progress.h"
#include "props_view.h"
#include "recorder.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"
#include "watcher.h"
#include "zo_file.h"

namespace iiface_tool {
namespace {

// Demonstrates recording, lookup, live watching and listing of a past state in nine printed steps
// over two shares: the tree named by the options and a small playground that the code changes
// itself. run_demo sets up the shares, the backend and the sessions; demo_tree then works on the
// tree and demo_playground on the playground. The order matters: shares come before the backend,
// recorded changes are flushed before they are listed, and the moment for the past listing is
// taken between the playground's first flush and its changes.
struct DemoOptions {
  std::string dir = "/usr/share/doc";
  uint64_t limit = 5000;
};

void step(int n, const std::string& text) { printf("\n%d. %s\n", n, text.c_str()); }

// One test at the end covers the open, the write and the flush: a stream that failed earlier stays
// failed, so flush() reports that too.
void write_text(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path);
}

// A small directory of the demo's own in the data directory, which the demo may change.
std::string make_playground(const Workspace& ws) {
  std::string dir = ws.dir() + "/demo-playground";
  CZoError ignored = CZoDirectory::Remove(dir.c_str(), true, true);  // a fresh one each run
  (void)ignored;
  make_dirs(dir + "/drafts");
  write_text(dir + "/notes.txt", "first line\n");
  write_text(dir + "/old.txt", "to be removed\n");
  write_text(dir + "/drafts/plan.txt", "plan\n");
  return dir;
}

// An at of 0 lists the present state. rows holds pointers obtained from list, so list has to live
// until the table is printed. total is taken before the cut: 30 entries with max_rows 8 print 8
// rows and "... and 22 more".
void show_list(ShareSession& s, const std::string& dir, long long at, size_t max_rows) {
  BrowseList list(s.iface());
  if (int r = s.list_dir(dir, at, list)) die("listing " + dir + " failed: " + result_text(r) + s.log_hint());
  std::vector<const index_iface_props*> rows = list.sorted_by_path();
  size_t total = rows.size();
  if (rows.size() > max_rows) rows.resize(max_rows);
  print_table(std::cout, rows);
  if (total > max_rows) printf("   ... and %zu more\n", total - max_rows);
}

void show_counters(ShareSession& s) {
  std::map<std::string, std::string> c;
  s.iface().get_counters(c);
  printf("   share \"%s\":", s.share().name.c_str());
  // Drops the first six characters of each counter name; substr throws std::out_of_range for a
  // name shorter than that.
  for (const auto& kv : c) printf(" %s=%s", kv.first.substr(6).c_str(), kv.second.c_str());
  printf("\n");
}

// seconds covers add_tree alone, without progress.finish() or the flush that demo_tree does later,
// so the rate printed there is that of recording.
RecordTally record_tree(ShareSession& docs, uint64_t limit, double& seconds) {
  GuidSpace guids(docs.share().namespace_id);
  Progress progress(docs, isatty(STDERR_FILENO));
  Recorder rec(docs, guids, limit, &progress);
  auto start = std::chrono::steady_clock::now();
  rec.add_tree(docs.share().root, "/", docs.root_guid());
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish();
  return rec.tally();
}

void show_finds(ShareSession& docs, const std::string& sample) {
  index_iface_props by_path;
  if (int r = docs.find_path(sample, 0, "", by_path)) die("find " + sample + ": " + result_text(r));
  printf("   find by path %s:\n", sample.c_str());
  print_detail(std::cout, by_path);
  // This lookup takes its GUID from the first answer, so a failed path lookup has to end the demo
  // before it.
  index_iface_props by_guid;
  if (int r = docs.find_guid(by_path.object_guid, 0, "", by_guid)) die("find by GUID: " + result_text(r));
  printf("   find by object GUID %s gives the same item: %s (version %s)\n", by_path.object_guid.c_str(),
         by_guid.path.c_str(), by_guid.version_guid.c_str());
}

// Records the playground, then changes it while watching: notes.txt gets a new version, todo.txt
// appears, old.txt goes. Returns the moment before the change.
long long change_playground(ShareSession& pg, Watcher& w, const std::string& dir) {
  w.start(true);
  pg.flush("flush of the playground");
  // Taken after the flush and before the wait: at 100.95 s, for example, the loop runs until
  // second 101, so no change below shares a second with the returned moment.
  long long before = now_ns();
  // The index server keeps version times in whole seconds: let the clock pass into the next one.
  while (now_ns() / 1000000000LL == before / 1000000000LL) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_text(dir + "/notes.txt", "second line\n", true);
  write_text(dir + "/todo.txt", "new file\n");
  if (unlink((dir + "/old.txt").c_str()) != 0) die(errno_text("unlink " + dir + "/old.txt", errno));
  // The counts are lower bounds, as one file can cause several events. A timeout is only reported,
  // and the demo goes on with what was seen.
  bool seen = w.run_until([&w] { return w.tally().versions >= 1 && w.tally().deletes >= 1 && w.tally().adds >= 1; },
                          5000);
  if (!seen) printf("   (not every change was seen within 5 s)\n");
  pg.flush("flush of the playground");
  return before;
}

// Steps 2 to 5: the real tree recorded, flushed, found and browsed.
RecordTally demo_tree(Runtime& rt, ShareSession& docs, uint64_t limit) {
  step(2, "Opened share \"" + docs.share().name + "\" for " + docs.share().root + " (journals in " +
              rt.ws->collect_dir(docs.share()) + "). Recording up to " + std::to_string(limit) + " entries as adds...");
  double seconds = 0;
  RecordTally t = record_tree(docs, limit, seconds);
  printf("   recorded %llu entries (%s) in %.2f s, %.0f entries/s\n", (unsigned long long)t.recorded(),
         tally_text(t).c_str(), seconds, seconds > 0 ? t.recorded() / seconds : 0.0);
  docs.flush("the flush");
  step(3, "Flushed: every recorded change is now on the index server (" +
              std::to_string(docs.counter("flush_successes")) + " deliveries).");
  // Steps 4 and 5 both need the sample path met while recording; an empty directory gives none and
  // ends here.
  if (t.sample_file.empty()) die(docs.share().root + " holds nothing to look up");
  step(4, "Finds through the library:");
  show_finds(docs, t.sample_file);
  step(5, "Browse of " + parent_of(t.sample_file) + ":");
  show_list(docs, parent_of(t.sample_file), 0, 8);
  return t;
}

// Steps 6 to 8: the playground watched through a change, listed now and as of before it.
void demo_playground(ShareSession& pg, Watcher& w) {
  step(6, "Watching the playground " + pg.share().root + " while it changes (notes.txt written, todo.txt created, "
          "old.txt removed)...");
  long long before = change_playground(pg, w, pg.share().root);
  printf("   recorded %llu adds, %llu new versions and %llu deletes from inotify events\n",
         (unsigned long long)w.tally().adds, (unsigned long long)w.tally().versions,
         (unsigned long long)w.tally().deletes);
  step(7, "The playground now:");
  show_list(pg, "/", 0, 20);
  step(8, "The playground as of " + format_time_ns(before) + ", before the change:");
  show_list(pg, "/", before, 20);
}

// Why the file server cannot be shown here, or "".
std::string mount_unavailable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available here";
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "fusermount3 is not installed";
  return "";
}

void run_program_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
}

// Changes made through the mount, each recorded before it answers.
void change_through_mount(const std::string& mp) {
  make_dirs(mp + "/reports");
  write_text(mp + "/reports/draft.txt", "quarterly figures\n");
  if (rename((mp + "/reports/draft.txt").c_str(), (mp + "/reports/q1.txt").c_str()) != 0)
    die(errno_text("rename in the mount", errno));
  if (symlink("q1.txt", (mp + "/reports/latest").c_str()) != 0) die(errno_text("symlink in the mount", errno));
}

// Step 9: SOURCE served at a mount point by the file server, which records what is done there.
// The folders of step 9 (fresh each run) and their share, registered before the server starts.
ShareInfo prepare_mount_share(Workspace& ws) {
  std::string base = ws.dir() + "/demo-mount";
  CZoError ignored = CZoDirectory::Remove(base.c_str(), true, true);
  (void)ignored;
  make_dirs(base + "/source");
  make_dirs(base + "/mnt");
  return ws.share_for_root(resolved_dir(base + "/source"), "mounted");
}

void demo_mount(Runtime& rt, const ShareInfo& share, const std::string& why) {
  step(9, "The file server itself: a directory served through FUSE, every change recorded before it answers.");
  if (!why.empty()) return void(printf("   (skipped: %s; see 'iiface mount' in docs/iiface.md)\n", why.c_str()));
  std::string base = rt.ws->dir() + "/demo-mount";
  ShareSession s(*rt.ws, share, SessionOptions());
  GuidSpace guids(share.namespace_id);
  MountRecorder rec(s, guids, share.root);
  PastView past(s, guids, share.root, ".at");
  MountSetup setup;
  setup.source = share.root;
  setup.mountpoint = resolved_dir(base + "/mnt");
  setup.recorder = &rec;
  setup.past = &past;
  setup.past_dir = ".at";
  std::promise<void> up;
  std::string failed;
  std::thread server([&] { if (!serve_mount(setup, [&] { up.set_value(); }, failed)) up.set_value(); });
  up.get_future().wait();
  if (!failed.empty()) {
    server.join();
    return void(printf("   (skipped: %s)\n", failed.c_str()));
  }
  long long before = now_ns();
  while (now_ns() / 1000000000LL == before / 1000000000LL) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  printf("   %s is served at %s; made there: mkdir reports, a file written and renamed to q1.txt, a symbolic link\n",
         setup.source.c_str(), setup.mountpoint.c_str());
  change_through_mount(setup.mountpoint);
  printf("   the index at once (the records were made by the file server, not learnt afterwards):\n");
  show_list(s, "/reports", 0, 10);
  struct stat st;
  std::string then = setup.mountpoint + "/.at/@" + std::to_string(before / 1000000000LL) + "/reports";
  printf("   %s, the past view as of before the changes: %s\n", then.c_str(),
         stat(then.c_str(), &st) == 0 ? "exists" : "not there yet");
  run_program_quietly({"fusermount3", "-u", setup.mountpoint});
  server.join();
  s.flush("the flush of the mounted share");
  const MountTally& t = rec.tally();
  printf("   unmounted: %llu adds and %llu renames recorded, flushed to the index server\n",
         (unsigned long long)t.adds.load(), (unsigned long long)t.renames.load());
}

int run_demo(Globals& g, const DemoOptions& o) {
  Runtime rt(g);
  printf("iiface demo: a file server's part played on this machine. The index interface library records\n"
         "every change, keeps it in memory and in a journal, delivers it to an index server in batches\n"
         "and answers lookups from both.\n");
  std::string tree = resolved_dir(o.dir);
  ShareInfo pg_share = rt.ws->share_for_root(resolved_dir(make_playground(*rt.ws)), "playground");
  ShareInfo docs_share = rt.ws->share_for_root(tree, g.share);
  const std::string no_mount = mount_unavailable();
  ShareInfo mount_share = no_mount.empty() ? prepare_mount_share(*rt.ws) : ShareInfo();
  rt.start_backend(g);
  step(1, "Started " + rt.backend->describe() + "; its store is in " + rt.ws->server_dir() + ".");
  ShareSession docs(*rt.ws, docs_share, SessionOptions());
  RecordTally t = demo_tree(rt, docs, o.limit);
  ShareSession pg(*rt.ws, pg_share, SessionOptions());
  GuidSpace pg_guids(pg_share.namespace_id);
  Watcher w(pg, pg_guids, ChangeNotes::kNone);
  demo_playground(pg, w);
  demo_mount(rt, mount_share, no_mount);
  step(10, "Counters:");
  show_counters(docs);
  show_counters(pg);
  printf("\nSummary: recorded %llu entries of %s and %llu live changes of a playground through the library,\n"
         "flushed them to the reference index server, found items by path and by GUID, listed directories now\n"
         "and as of a past moment. Everything is in %s (server store and log in server/, journals in index/,\n"
         "the library's log in logs/iiface.log). Next: 'iiface ls /', 'iiface find PATH', 'iiface watch DIR',\n"
         "'iiface mount SOURCE MOUNTPOINT';\n"
         "see docs/iiface.md.\n",
         (unsigned long long)t.recorded(), tree.c_str(),
         (unsigned long long)(w.tally().adds + w.tally().versions + w.tally().deletes), rt.ws->dir().c_str());
  return 0;
}

}  // namespace

// Parsing only stores the work in g.run. The options sit in a shared_ptr copied into both lambdas,
// since this function has returned before they run; g is held by reference and must outlive them.
void add_demo_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<DemoOptions>();
  CLI::App* cmd = app.add_subcommand("demo", "Show the library's whole job on a real directory (the default)");
  cmd->add_option("DIR", o->dir, "Directory tree to record (default /usr/share/doc)");
  cmd->add_option("--limit", o->limit, "Record at most this many entries (0: all)");
  cmd->callback([&g, o] { g.run = [&g, o] { return run_demo(g, *o); }; });
}

int run_demo_defaults(Globals& g) { return run_demo(g, DemoOptions()); }

}  // namespace iiface_tool
