// iiface index DIR: records a real directory tree as adds, flushes, and tells what was recorded. On
// a share whose index holds something already, the tree is reconciled with it instead: what the index
// holds that the tree no longer has is deleted, so that afterwards the index equals the tree.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "fs_record.h"
#include "progress.h"
#include "props_view.h"
#include "reconciler.h"
#include "recorder.h"
#include "remover.h"
#include "share_session.h"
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

// Whether the tree was reconciled with an index it had, and the stale objects that removed.
struct Stale {
  bool reconciled = false;
  uint64_t removed = 0;
};

void print_summary(const ShareInfo& share, const RecordTally& t, const Stale& stale, double seconds, ShareSession& s,
                   bool json) {
  double rate = seconds > 0 ? t.recorded() / seconds : 0;
  if (json) {
    printf("{\"share\":%s,\"root\":%s,\"recorded\":%llu,\"directories\":%llu,\"files\":%llu,\"links\":%llu,"
           "\"devices\":%llu,\"pipes\":%llu,\"sockets\":%llu,\"extents\":%llu,\"skipped\":%llu,\"unreadable\":%llu,"
           "\"reconciled\":%s,\"removed\":%llu,"
           "\"seconds\":%.3f,\"entries_per_second\":%.0f,\"flushes\":%llu,\"throttle_ms\":%llu}\n",
           json_string(share.name).c_str(), json_string(share.root).c_str(),
           (unsigned long long)t.recorded(), (unsigned long long)t.dirs, (unsigned long long)t.files,
           (unsigned long long)t.links, (unsigned long long)t.devices, (unsigned long long)t.fifos,
           (unsigned long long)t.sockets, (unsigned long long)t.extents, (unsigned long long)t.unsafe_names, (unsigned long long)t.unreadable,
           stale.reconciled ? "true" : "false", (unsigned long long)stale.removed,
           seconds, rate, (unsigned long long)s.counter("flush_successes"),
           (unsigned long long)s.counter("delay_ms"));
    return;
  }
  printf("Recorded %llu entries of %s as share \"%s\": %s.\n", (unsigned long long)t.recorded(),
         share.root.c_str(), share.name.c_str(), tally_text(t).c_str());
  if (stale.reconciled)
    printf("Reconciled with the index the share had: removed %llu stale entries (objects the tree no longer "
           "holds).\n",
           (unsigned long long)stale.removed);
  printf("Took %.2f s (%.0f entries/s); delivered to the index server in %llu flushes; throttle waited %llu ms.\n",
         seconds, rate, (unsigned long long)s.counter("flush_successes"),
         (unsigned long long)s.counter("delay_ms"));
  if (t.extents) printf("Recorded %llu data extents of those files.\n", (unsigned long long)t.extents);
  if (t.unsafe_names || t.unreadable)
    printf("Skipped %llu entries that the library refused and %llu that could not be read.\n",
           (unsigned long long)t.unsafe_names, (unsigned long long)t.unreadable);
  for (const std::string& e : t.examples) printf("  skipped: %s\n", e.c_str());
}

// Records every entry of the tree (keeping the object the index knows it as) and ends what the
// index holds that the tree no longer has. The number of objects ended.
uint64_t reconcile(ShareSession& session, const GuidSpace& guids, Recorder& rec) {
  Remover remover(session);
  auto entry = [&rec](const FsEntry& e, const index_iface_props* held, const std::string& parent) {
    if (rec.limit_reached()) return Visit::kStop;
    return rec.add(e, parent, held ? held->object_guid : "") == 0 ? Visit::kDescend : Visit::kSkip;
  };
  auto problem = [&rec](const WalkProblem& p) { rec.note_unreadable(p); };
  Reconciler rc(session, guids, remover, entry, problem);
  rc.run(session.share().root, "/", session.root_guid());
  return remover.removed();
}

int run_index(Globals& g, const IndexOptions& o) {
  Runtime rt(g);
  ShareInfo share = rt.ws->share_for_root(resolved_dir(o.dir), g.share);
  rt.start_backend(g);
  SessionOptions so;
  so.flush_after_count = o.flush_count;
  ShareSession session(*rt.ws, share, so);
  GuidSpace guids(share.namespace_id);
  Progress progress(session, o.progress && isatty(STDERR_FILENO));
  Recorder rec(session, guids, o.limit, &progress, o.extent_size);
  auto start = std::chrono::steady_clock::now();
  Stale stale;
  stale.reconciled = !index_is_empty(session);
  if (stale.reconciled)
    stale.removed = reconcile(session, guids, rec);
  else
    rec.add_tree(share.root, "/", session.root_guid());  // a first recording: nothing to compare with
  session.flush("the final flush");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish();
  print_summary(share, rec.tally(), stale, seconds, session, o.json);
  if (!o.json && rec.limit_reached())
    printf("Stopped at the limit of %llu entries (--limit 0 records everything).\n", (unsigned long long)o.limit);
  return 0;
}

}  // namespace

void add_index_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd = app.add_subcommand("index", "Record a directory tree (every entry as an add) and flush");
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
