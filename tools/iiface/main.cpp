// iiface: plays the file server's part on a real Linux directory and shows the index interface
// library doing its whole job. The command reference is docs/iiface.md.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands.h"
#include "tool_error.h"

using namespace iiface_tool;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress and errors on stderr interleave with it in order
  CLI::App app{"iiface: record a real directory through the index interface library and look it up.\n"
               "Without a command, runs the demo."};
  app.set_help_all_flag("--help-all", "Show the help of every command");
  app.set_version_flag("--version", "iiface " IIFACE_VERSION, "Print the program's name and version");
  Globals g;
  app.add_option("--data", g.data_dir, "Data directory (default $XDG_DATA_HOME/iiface or ~/.local/share/iiface)")
      ->type_name("DIR");
  app.add_option("--server", g.server_url, "Use the server at URL instead of the embedded one")->type_name("URL");
  app.add_option("--share", g.share, "Share to use (default: the last one recorded)")->type_name("NAME");
  app.add_option("--log-level", g.log_level, "Library log level (-1 errors only ... 7 tracing)")
      ->check(CLI::Range(-1, 7));
  app.fallthrough();  // inherited by the commands: the global options may also follow them
  add_demo_command(app, g);
  add_index_command(app, g);
  add_watch_command(app, g);
  add_mount_command(app, g);
  add_query_commands(app, g);
  add_journal_command(app, g);
  add_server_command(app, g);
  add_status_command(app, g);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "iiface: %s (see iiface --help)\n", e.what());
    return kExitUsage;
  }
  try {
    return g.run ? g.run() : run_demo_defaults(g);
  } catch (const ToolFailure& e) {
    fprintf(stderr, "iiface: %s\n", e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    fprintf(stderr, "iiface: %s\n", e.what());
    return kExitFailure;
  }
}
