// iiface watch DIR: follows DIR live and records its changes until SIGINT or SIGTERM; a clean stop
// flushes, so that everything seen is on the index server when the command ends.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "json_out.h"
#include "share_session.h"
#include "stop_signal.h"
#include "tool_error.h"
#include "watcher.h"

namespace iiface_tool {
namespace {

// Filled by the parser and read once the command runs. The default flush period of 2 applies when
// the option is not given, and a given value must lie in the range registered below.
struct WatchOptions {
  std::string dir;
  bool record_tree = false;
  bool quiet = false;
  bool json = false;
  int32_t flush_seconds = 2;
};

// The median and the greatest lag from a change to its record, in ms; false when nothing was recorded.
bool lag_figures(std::vector<double> lag, double& median, double& max) {
  // An empty vector has no last element to read, so median and max stay as the caller set them.
  if (lag.empty()) return false;
  std::sort(lag.begin(), lag.end());
  // With an even count this is the upper of the two middle values: lags 9, 1, 4 and 2 sort to 1,
  // 2, 4, 9, and index 4 / 2 = 2 gives 4. The vector came by value, so sorting leaves the tally's
  // order alone.
  median = lag[lag.size() / 2];
  max = lag.back();
  return true;
}

void print_summary_json(const WatchTally& t, bool root_gone) {
  JsonFields j;
  j.text("type", "summary").unsigned_number("adds", t.adds).unsigned_number("versions", t.versions);
  j.unsigned_number("updates", t.updates).unsigned_number("deletes", t.deletes).unsigned_number("renames", t.renames);
  j.unsigned_number("takeovers", t.takeovers).unsigned_number("skipped", t.skipped);
  j.unsigned_number("overflows", t.overflows);
  double median = 0, max = 0;
  // With no lag recorded both fields are still written, as null, so a reader can tell "nothing
  // measured" from a lag of 0.
  if (lag_figures(t.lag_ms, median, max))
    j.decimal("lag_ms_median", median, 1).decimal("lag_ms_max", max, 1);
  else
    j.null("lag_ms_median").null("lag_ms_max");
  j.boolean("root_gone", root_gone);
  printf("%s\n", j.str().c_str());
}

void print_summary_text(const WatchTally& t) {
  printf("Stopped. Recorded %llu adds, %llu new versions, %llu updates, %llu deletes and %llu renames; all flushed "
         "to the index server.\n",
         (unsigned long long)(t.adds), (unsigned long long)t.versions, (unsigned long long)t.updates,
         (unsigned long long)t.deletes, (unsigned long long)t.renames);
  double median = 0, max = 0;
  if (lag_figures(t.lag_ms, median, max))
    printf("Lag from a change to its record (visible to find): median %.1f ms, max %.1f ms.\n", median, max);
  if (t.takeovers)
    printf("Ended %llu objects (with what was below them) whose path another object took over.\n",
           (unsigned long long)t.takeovers);
  // One line serves both counts, so either may show as 0 when only the other occurred.
  if (t.skipped || t.overflows)
    printf("Skipped %llu changes (unknown to the index or refused); %llu event overflows, each followed by a "
           "reconcile of the tree.\n",
           (unsigned long long)t.skipped, (unsigned long long)t.overflows);
}

void print_start(const ShareInfo& share, const std::string& url, bool json) {
  if (json)
    printf("%s\n", JsonFields().text("type", "watching").text("share", share.name).text("root", share.root)
                       .text("server", url).str().c_str());
  else
    printf("watching %s as share \"%s\" (server %s); Ctrl-C stops\n", share.root.c_str(), share.name.c_str(),
           url.c_str());
}

ChangeNotes notes_of(const WatchOptions& o) {
  // Quiet wins over JSON: with both flags only the start and summary objects are printed.
  if (o.quiet) return ChangeNotes::kNone;
  return o.json ? ChangeNotes::kJson : ChangeNotes::kText;
}

int run_watch(Globals& g, const WatchOptions& o) {
  Runtime rt(g);
  // The share has to be registered before start_backend(), which serves the shares known at that
  // point.
  ShareInfo share = rt.ws->share_for_root(resolved_dir(o.dir), g.share);
  // Called before the backend and the session exist, so that it covers the threads they may start.
  keep_stop_signals_from_new_threads();
  rt.start_backend(g, true);  // lookups from other processes find this server while the watch runs
  SessionOptions so;
  so.flush_after_seconds = o.flush_seconds;
  // Locals are destroyed in reverse order: the watcher goes first, then the session, and the
  // runtime with its workspace and backend last. Keep this order of declaration.
  ShareSession session(*rt.ws, share, so);
  GuidSpace guids(share.namespace_id);
  Watcher w(session, guids, notes_of(o));
  catch_stop_signals(false);  // the event loop's poll(2) returns at the signal
  w.start(o.record_tree);
  // Printed after start() returns, and so after the backend has an address to show.
  print_start(share, rt.backend->url(), o.json);
  w.run(stop_signal());
  // Must precede the summary, whose text states that everything is flushed.
  session.flush("the final flush");
  if (o.json)
    print_summary_json(w.tally(), w.root_gone());
  else
    print_summary_text(w.tally());
  return w.root_gone() ? kExitFailure : kExitOk;  // the directory went away: not the stop that was asked for
}

}  // namespace

void add_watch_command(CLI::App& app, Globals& g) {
  // Shared, because the parser writes into these fields after this function has returned and the
  // stored run reads them later still. The lambdas hold copies of the pointer, but g only by
  // reference, so g must outlive them.
  auto o = std::make_shared<WatchOptions>();
  CLI::App* cmd = app.add_subcommand("watch", "Follow a directory live and record its changes until Ctrl-C");
  cmd->add_option("DIR", o->dir, "Directory to follow; it is the share's root")->required();
  cmd->add_flag("--index", o->record_tree, "Record the whole tree first (as 'iiface index' does)");
  cmd->add_flag("--quiet", o->quiet, "Do not print each recorded change");
  cmd->add_flag("--json", o->json, "Print the start, each change and the summary as one JSON object a line");
  cmd->add_option("--flush-seconds", o->flush_seconds, "Flush period of the library")->check(CLI::Range(1, 3600));
  cmd->callback([&g, o] { g.run = [&g, o] { return run_watch(g, *o); }; });
}

}  // namespace iiface_tool
