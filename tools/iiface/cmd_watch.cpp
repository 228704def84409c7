// iiface watch DIR: follows DIR live and records its changes until SIGINT or SIGTERM; a clean stop
// flushes, so that everything seen is on the index server when the command ends.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "share_session.h"
#include "tool_error.h"
#include "watcher.h"

namespace iiface_tool {
namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

struct WatchOptions {
  std::string dir;
  bool record_tree = false;
  bool quiet = false;
  int32_t flush_seconds = 2;
};

std::string lag_text(std::vector<double> lag) {
  if (lag.empty()) return "";
  std::sort(lag.begin(), lag.end());
  char buf[160];
  snprintf(buf, sizeof buf, "Lag from a change to its record (visible to find): median %.1f ms, max %.1f ms.\n",
           lag[lag.size() / 2], lag.back());
  return buf;
}

int run_watch(Globals& g, const WatchOptions& o) {
  Runtime rt(g);
  ShareInfo share = rt.ws->share_for_root(resolved_dir(o.dir), g.share);
  rt.start_backend(g, true);  // lookups from other processes find this server while the watch runs
  SessionOptions so;
  so.flush_after_seconds = o.flush_seconds;
  ShareSession session(*rt.ws, share, so);
  GuidSpace guids(share.namespace_id);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Watcher w(session, guids, !o.quiet);
  catch_stop_signals();
  w.start(o.record_tree);
  printf("watching %s as share \"%s\" (server %s); Ctrl-C stops\n", share.root.c_str(), share.name.c_str(),
         rt.backend->url().c_str());
  w.run(&g_stop);
  session.flush("the final flush");
  const WatchTally& t = w.tally();
  printf("Stopped. Recorded %llu adds, %llu new versions, %llu updates, %llu deletes and %llu renames; all flushed "
         "to the index server.\n",
         (unsigned long long)(t.adds), (unsigned long long)t.versions, (unsigned long long)t.updates,
         (unsigned long long)t.deletes, (unsigned long long)t.renames);
  printf("%s", lag_text(t.lag_ms).c_str());
  if (t.takeovers)
    printf("Ended %llu objects (with what was below them) whose path another object took over.\n",
           (unsigned long long)t.takeovers);
  if (t.skipped || t.overflows)
    printf("Skipped %llu changes (unknown to the index or refused); %llu event overflows, each followed by a "
           "reconcile of the tree.\n",
           (unsigned long long)t.skipped, (unsigned long long)t.overflows);
  return w.root_gone() ? 1 : 0;  // the directory went away: not the stop that was asked for
}

}  // namespace

void add_watch_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<WatchOptions>();
  CLI::App* cmd = app.add_subcommand("watch", "Follow a directory live and record its changes until Ctrl-C");
  cmd->add_option("DIR", o->dir, "Directory to follow; it is the share's root")->required();
  cmd->add_flag("--index", o->record_tree, "Record the whole tree first (as 'iiface index' does)");
  cmd->add_flag("--quiet", o->quiet, "Do not print each recorded change");
  cmd->add_option("--flush-seconds", o->flush_seconds, "Flush period of the library")->check(CLI::Range(1, 3600));
  cmd->callback([&g, o] { g.run = [&g, o] { return run_watch(g, *o); }; });
}

}  // namespace iiface_tool
