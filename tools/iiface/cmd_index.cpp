// iiface index DIR: records a real directory tree as adds, flushes, and tells what was recorded. On
// a share whose index holds something already, the tree is reconciled with it instead: what the index
// holds that the tree no longer has is deleted, so that afterwards the index equals the tree.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "fs_record.h"
#include "json_out.h"
#include "progress.h"
#include "props_view.h"
#include "recorder.h"
#include "share_session.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

struct IndexOptions {
  std::string dir;
  uint64_t limit = 0;
  uint32_t flush_count = 1000;
  int64_t extent_size = 0;
  bool json = false;
  bool progress = true;
};

// How the recording went: whether the tree was reconciled with an index it had (and the stale
// objects that removed), and whether the walk ended early.
struct Outcome {
  bool reconciled = false;
  uint64_t removed = 0;
  double seconds = 0;
  uint64_t limit = 0;         // --limit
  bool limit_reached = false;
  int stop_signal = 0;  // the signal that ended the walk early, or 0
};

void print_summary_json(const ShareInfo& share, const RecordTally& t, const Outcome& out, ShareSession& s) {
  JsonFields j;
  j.text("share", share.name).text("root", share.root).unsigned_number("recorded", t.recorded());
  j.unsigned_number("directories", t.dirs).unsigned_number("files", t.files).unsigned_number("links", t.links);
  j.unsigned_number("devices", t.devices).unsigned_number("pipes", t.fifos).unsigned_number("sockets", t.sockets);
  j.unsigned_number("extents", t.extents).unsigned_number("skipped", t.unsafe_names);
  j.unsigned_number("unreadable", t.unreadable).boolean("reconciled", out.reconciled);
  j.unsigned_number("updated", t.updated).unsigned_number("unchanged", t.unchanged);
  j.unsigned_number("removed", out.removed).boolean("limit_reached", out.limit_reached);
  j.boolean("interrupted", out.stop_signal != 0);
  j.decimal("seconds", out.seconds, 3).decimal("entries_per_second", out.seconds > 0 ? t.walked() / out.seconds : 0, 0);
  j.unsigned_number("flushes", s.counter("flush_successes")).unsigned_number("throttle_ms", s.counter("delay_ms"));
  printf("%s\n", j.str().c_str());
}

void print_summary_text(const ShareInfo& share, const RecordTally& t, const Outcome& out, ShareSession& s) {
  double rate = out.seconds > 0 ? t.walked() / out.seconds : 0;
  if (t.recorded() == 0)
    printf("Recorded nothing of %s as share \"%s\".\n", share.root.c_str(), share.name.c_str());
  else
    printf("Recorded %llu %s of %s as share \"%s\": %s.\n", (unsigned long long)t.recorded(),
           t.recorded() == 1 ? "entry" : "entries", share.root.c_str(), share.name.c_str(), tally_text(t).c_str());
  if (out.reconciled)
    printf("Reconciled with the index the share had: %llu entries held as they are, %llu updated; removed %llu "
           "stale entries (objects the tree no longer holds).\n",
           (unsigned long long)t.unchanged, (unsigned long long)t.updated, (unsigned long long)out.removed);
  printf("Took %.2f s (%.0f entries/s); delivered to the index server in %llu flushes; throttle waited %llu ms.\n",
         out.seconds, rate, (unsigned long long)s.counter("flush_successes"),
         (unsigned long long)s.counter("delay_ms"));
  if (t.extents) printf("Recorded %llu data extents of those files.\n", (unsigned long long)t.extents);
  if (t.unsafe_names || t.unreadable)
    printf("Skipped %llu entries that the library refused and %llu that could not be read.\n",
           (unsigned long long)t.unsafe_names, (unsigned long long)t.unreadable);
  for (const std::string& e : t.examples) printf("  skipped: %s\n", e.c_str());
  if (out.stop_signal)
    printf("Interrupted by %s: stopped before the rest of the tree; what was recorded is delivered. Run the same "
           "command again to record the rest.\n",
           out.stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  else if (out.limit_reached)
    printf("Stopped at the limit of %llu entries (--limit 0 records everything).\n", (unsigned long long)out.limit);
}

// A reconcile builds and frees megabytes per directory (the index server's answer to the browse, its
// parsed form, the records): glibc would give the freed top of the heap back to the kernel each time
// and fault it in again for the next directory (a quarter of a reconcile's time). Fixing the trim
// threshold also fixes the mmap threshold that glibc would otherwise raise on its own, so that large
// blocks stay on the heap too; what is kept is a few megabytes.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The walk: a first recording adds every entry (nothing to compare with); a later one reconciles.
void record(ShareSession& session, const GuidSpace& guids, Recorder& rec, Outcome& out) {
  auto start = std::chrono::steady_clock::now();
  bool whole = record_share_tree(session, guids, rec, out.reconciled, out.removed);
  if (!whole) {
    out.stop_signal = *stop_signal();
    out.limit_reached = out.stop_signal == 0;
  }
  session.flush("the final flush");
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_index(Globals& g, const IndexOptions& o) {
  keep_freed_memory();
  Runtime rt(g);
  ShareInfo share = rt.ws->share_for_root(resolved_dir(o.dir), g.share);
  keep_stop_signals_from_new_threads();
  rt.start_backend(g);
  SessionOptions so;
  so.flush_after_count = o.flush_count;
  ShareSession session(*rt.ws, share, so);
  GuidSpace guids(share.namespace_id);
  Progress progress(session, o.progress && isatty(STDERR_FILENO));
  Recorder rec(session, guids, o.limit, &progress, o.extent_size);
  rec.stop_when(stop_signal());
  catch_stop_signals(true);  // the walk looks at the flag before each entry
  Outcome out;
  out.limit = o.limit;
  record(session, guids, rec, out);
  progress.finish();
  if (o.json)
    print_summary_json(share, rec.tally(), out, session);
  else
    print_summary_text(share, rec.tally(), out, session);
  return out.stop_signal ? interrupted_exit(out.stop_signal) : kExitOk;
}

}  // namespace

void add_index_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd = app.add_subcommand("index", "Record a directory tree (every entry as an add) and flush; Ctrl-C stops at the next entry");
  cmd->add_option("DIR", o->dir, "Directory to record; it becomes the share's root")->required();
  cmd->add_option("--limit", o->limit, "Stop after this many entries (0: no limit)");
  cmd->add_option("--flush-count", o->flush_count, "Pending changes that wake the flush thread")
      ->check(CLI::Range(1u, 1000000u));
  cmd->add_option("--extent-size", o->extent_size, "Also record each file's data as extents of BYTES (0: none)")
      ->check(CLI::Range(int64_t(0), int64_t(1) << 40));
  cmd->add_flag("--json", o->json, "Print the summary as JSON");
  cmd->add_flag("!--no-progress", o->progress, "No progress line on a terminal");
  cmd->callback([&g, o] { g.run = [&g, o] { return run_index(g, *o); }; });
}

}  // namespace iiface_tool
