// The command groups of iiface. Each add_*_command registers its subcommand on the application;
// the subcommand's callback stores in Globals::run what main() runs after parsing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend.h"
#include "workspace.h"

namespace CLI {
class App;
}

namespace iiface_tool {

struct Globals {
  std::string data_dir;    // --data
  std::string server_url;  // --server
  std::string share;       // --share
  int log_level = 1;       // --log-level
  std::function<int()> run;
};

// What a command that uses the library needs: the data directory and a server.
struct Runtime {
  explicit Runtime(const Globals& g);
  // Starts (or connects to) the server for the shares registered so far; announce: an embedded
  // server writes its address for the other processes on the data directory.
  void start_backend(const Globals& g, bool announce = false);
  std::unique_ptr<Workspace> ws;
  std::unique_ptr<Backend> backend;
};

void add_index_command(CLI::App& app, Globals& g);
void add_watch_command(CLI::App& app, Globals& g);
void add_mount_command(CLI::App& app, Globals& g);
void add_query_commands(CLI::App& app, Globals& g);
void add_journal_command(CLI::App& app, Globals& g);
void add_server_command(CLI::App& app, Globals& g);
void add_demo_command(CLI::App& app, Globals& g);
void add_status_command(CLI::App& app, Globals& g);
// The demo without a subcommand: run with defaults.
int run_demo_defaults(Globals& g);

}  // namespace iiface_tool
