// iiface find, ls and extents: lookups through the library (pending changes answer at once),
// printed as a table or, with --json, as JSON.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "props_view.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

constexpr int kNotFoundExit = 3;

struct QueryOptions {
  std::string path, guid, at, version;
  bool json = false;
};

// "/a//b/./c/" -> "/a/b/c"; ".." is refused (a share path never climbs above its root).
std::string normal_path(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(pos, next - pos);
    if (part == "..") die(text + ": '..' is not allowed in a share path", 2);
    if (!part.empty() && part != ".") out += "/" + part;
    pos = next + 1;
  }
  return out.empty() ? "/" : out;
}

long long at_time(const std::string& text) {
  if (text.empty()) return 0;
  long long ns = 0;
  std::string why;
  if (!parse_time_text(text, now_ns(), ns, why)) die("--at \"" + text + "\": " + why, 2);
  return ns;
}

// The share and the path in it for a PATH argument: a path below a registered share's root
// directory is translated; anything else is a path in the chosen (or default) share.
std::pair<ShareInfo, std::string> locate(const Workspace& ws, const Globals& g, const std::string& arg) {
  std::string norm = normal_path(arg);
  ShareInfo share;
  std::string share_path;
  if (g.share.empty() && arg[0] == '/' && ws.share_containing(norm, share, share_path)) return {share, share_path};
  share = ws.pick_share(g.share);
  if (arg[0] == '/' && (norm == share.root || norm.compare(0, share.root.size() + 1, share.root + "/") == 0))
    return {share, norm == share.root ? "/" : norm.substr(share.root.size())};
  return {share, norm};
}

void print_list(const BrowseList& list, bool json, const std::string& empty_note) {
  std::vector<const index_iface_props*> items = list.sorted_by_path();
  if (json) {
    std::cout << "[";
    for (size_t i = 0; i < items.size(); ++i) std::cout << (i ? "," : "") << props_json(*items[i]);
    std::cout << "]\n";
  } else if (items.empty()) {
    std::cout << empty_note << "\n";
  } else {
    print_table(std::cout, items);
  }
}

void not_found(const std::string& what, int r, ShareSession& s) {
  if (r == ENOENT) die(what + ": not found in share \"" + s.share().name + "\"", kNotFoundExit);
  die(what + ": lookup failed: " + result_text(r) + s.log_hint());
}

// The server and the share's session of one lookup; rt outlives it.
struct QuerySession {
  QuerySession(Globals& g, Runtime& rt, const ShareInfo& share) {
    rt.start_backend(g);
    SessionOptions so;
    so.allow_reader = true;
    session.reset(new ShareSession(*rt.ws, share, so));
    if (session->reader_view())
      fprintf(stderr, "iiface: note: share \"%s\" is being recorded by another iiface process; "
                      "answers come from the index server only\n", share.name.c_str());
  }
  std::unique_ptr<ShareSession> session;
};

int run_find(Globals& g, const QueryOptions& o) {
  if (o.path.empty() == o.guid.empty()) die("find needs a PATH or --guid GUID (one of them)", 2);
  long long at = at_time(o.at);
  Runtime rt(g);
  auto where = o.path.empty() ? std::make_pair(rt.ws->pick_share(g.share), std::string())
                              : locate(*rt.ws, g, o.path);
  QuerySession q(g, rt, where.first);
  index_iface_props p;
  int r = o.path.empty() ? q.session->find_guid(o.guid, at, o.version, p)
                         : q.session->find_path(where.second, at, o.version, p);
  if (r != 0) not_found(o.path.empty() ? "object " + o.guid : where.second, r, *q.session);
  if (o.json) {
    std::cout << props_json(p) << "\n";
  } else {
    std::cout << "share \"" << where.first.name << "\" (" << where.first.root << ")"
              << (at ? ", as of " + format_time_ns(at) : std::string()) << ":\n";
    print_detail(std::cout, p);
  }
  return 0;
}

int run_ls(Globals& g, const QueryOptions& o) {
  long long at = at_time(o.at);
  Runtime rt(g);
  auto where = locate(*rt.ws, g, o.path.empty() ? "/" : o.path);
  QuerySession q(g, rt, where.first);
  if (where.second != "/") {
    index_iface_props dir;
    if (int r = q.session->find_path(where.second, at, "", dir)) not_found(where.second, r, *q.session);
    if (!dir.mode_valid || !S_ISDIR(dir.mode)) die(where.second + ": not a directory", 1);
  }
  BrowseList list(q.session->iface());
  if (int r = q.session->list_dir(where.second, at, list)) not_found(where.second, r, *q.session);
  print_list(list, o.json, "(empty)");
  return 0;
}

int run_extents(Globals& g, const QueryOptions& o) {
  long long at = at_time(o.at);
  Runtime rt(g);
  QuerySession q(g, rt, rt.ws->pick_share(g.share));
  BrowseList list(q.session->iface());
  if (int r = q.session->list_extents(o.guid, at, list)) not_found("object " + o.guid, r, *q.session);
  print_list(list, o.json, "(no extents recorded for object " + o.guid + ")");
  return 0;
}

void add_common(CLI::App* cmd, QueryOptions& o, bool with_time = true) {
  if (with_time)
    cmd->add_option("--at", o.at, "As of TIME: \"2026-12-18 10:00:00\", ISO 8601, \"10 minutes ago\", \"yesterday\"");
  cmd->add_flag("--json", o.json, "Print JSON");
}

}  // namespace

void add_query_commands(CLI::App& app, Globals& g) {
  auto o = std::make_shared<QueryOptions>();
  CLI::App* find = app.add_subcommand("find", "Look one item up by path or by object GUID");
  find->add_option("PATH", o->path, "Path in the share (\"/a/b\") or below the share's root directory");
  find->add_option("--guid", o->guid, "Object GUID instead of a path");
  find->add_option("--version", o->version, "This version GUID only");
  add_common(find, *o);
  find->callback([&g, o] { g.run = [&g, o] { return run_find(g, *o); }; });

  CLI::App* ls = app.add_subcommand("ls", "List the children of a directory");
  ls->add_option("DIR", o->path, "Directory in the share (default \"/\")");
  add_common(ls, *o);
  ls->callback([&g, o] { g.run = [&g, o] { return run_ls(g, *o); }; });

  CLI::App* ext = app.add_subcommand("extents", "List the data extents of a file");
  ext->add_option("GUID", o->guid, "Object GUID of the file")->required();
  add_common(ext, *o);
  ext->callback([&g, o] { g.run = [&g, o] { return run_extents(g, *o); }; });
}

}  // namespace iiface_tool
