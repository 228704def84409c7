// iiface server: runs the reference server of the data directory in the foreground until SIGINT or
// SIGTERM, for the shares recorded there; other iiface processes on the same data directory find it
// through server/server.url, others can be pointed at it with --server URL.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "server.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

struct ServerCmdOptions {
  int port = 0;
};

int run_server(Globals& g, const ServerCmdOptions& o) {
  if (!g.server_url.empty()) die("'server' runs a server; --server URL does not apply to it", kExitUsage);
  Workspace ws(g.data_dir.empty() ? default_data_dir() : g.data_dir);
  // Block the stop signals in every thread; one thread takes them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  BackendOptions bo;
  bo.log_level = g.log_level;
  bo.port = o.port;
  bo.announce = true;
  Backend backend(ws, bo);
  if (!backend.embedded()) die("another process already runs the server of " + ws.dir() + " at " + backend.url(), kExitBusy);
  printf("reference server for %s listening at %s (log %s); Ctrl-C stops\n", ws.dir().c_str(),
         backend.url().c_str(), backend.server_log().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  printf("stopping on signal %d\n", sig);
  return 0;
}

}  // namespace

void add_server_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<ServerCmdOptions>();
  CLI::App* cmd = app.add_subcommand("server", "Run the reference index and management server in the foreground");
  cmd->add_option("--port", o->port, "Port on 127.0.0.1 (0: a free one)")->check(CLI::Range(0, 65535));
  cmd->callback([&g, o] { g.run = [&g, o] { return run_server(g, *o); }; });
}

}  // namespace iiface_tool
