/*
 * Opens the workspace, in a default directory if none is given, and starts a backend on it when
 * asked.
 */
#include "commands.h"

namespace iiface_tool {

Runtime::Runtime(const Globals& g)
    : ws(new Workspace(g.data_dir.empty() ? default_data_dir() : g.data_dir)) {}

void Runtime::start_backend(const Globals& g, bool announce) {
  BackendOptions o;
  o.server_url = g.server_url;
  o.log_level = g.log_level;
  o.announce = announce;
  backend.reset(new Backend(*ws, o));
}

}  // namespace iiface_tool
