// iiface find, ls and extents: lookups through the library (pending changes answer at once),
// printed as a table or, with --json, as JSON.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <iostream>

#include "commands.h"
#include "props_view.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

// Serves all three commands, each reading its own part: find takes paths, guids and version, ls
// takes path and recursive, extents takes guid. at and json are common to them.
struct QueryOptions {
  std::string path, guid, at, version;
  std::vector<std::string> paths, guids;  // find
  bool json = false;
  bool recursive = false;
};

// "/a//b/./c/" -> "/a/b/c"; ".." is refused (a share path never climbs above its root).
std::string normal_path(const std::string& text) {
  std::string out;
  size_t pos = 0;
  // pos may equal the size, which gives one last empty part that is dropped. An empty text thus
  // takes one turn and comes out as "/".
  while (pos <= text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(pos, next - pos);
    // Only a whole part of two dots is refused; a name such as "..a" passes.
    if (part == "..") die(text + ": '..' is not allowed in a share path", kExitUsage);
    if (!part.empty() && part != ".") out += "/" + part;
    pos = next + 1;
  }
  return out.empty() ? "/" : out;
}

// Returns nanoseconds, with 0 for no time given. The lookups get that 0 as it is, and run_find
// prints "as of" only for other values. A text that cannot be parsed ends the command.
long long at_time(const std::string& text) {
  if (text.empty()) return 0;
  long long ns = 0;
  std::string why;
  if (!parse_time_text(text, now_ns(), ns, why)) die("--at \"" + text + "\": " + why, kExitUsage);
  return ns;
}

// The share and the path in it for a PATH argument: a path below a registered share's root
// directory is translated; anything else is a path in the chosen (or default) share.
std::pair<ShareInfo, std::string> locate(const Workspace& ws, const Globals& g, const std::string& arg) {
  std::string norm = normal_path(arg);
  ShareInfo share;
  std::string share_path;
  // Naming a share with --share turns this search off; the path is then read against that share
  // alone.
  if (g.share.empty() && arg[0] == '/' && ws.share_containing(norm, share, share_path)) return {share, share_path};
  share = ws.pick_share(g.share);
  // The slash is part of the comparison: with the root "/srv/data", "/srv/data/a" becomes "/a",
  // while "/srv/database" does not match and stays a path in the share. The root itself becomes
  // "/".
  if (arg[0] == '/' && (norm == share.root || norm.compare(0, share.root.size() + 1, share.root + "/") == 0))
    return {share, norm == share.root ? "/" : norm.substr(share.root.size())};
  return {share, norm};
}

void print_list(const BrowseList& list, bool json, const std::string& empty_note) {
  std::vector<const index_iface_props*> items = list.sorted_by_path();
  // An empty list prints as "[]" here, so the output stays valid JSON; empty_note is for the text
  // form only.
  if (json) {  // one array
    std::cout << "[";
    for (size_t i = 0; i < items.size(); ++i) std::cout << (i ? "," : "") << props_json(*items[i]);
    std::cout << "]\n";
  } else if (items.empty()) {
    std::cout << empty_note << "\n";
  } else {
    print_table(std::cout, items);
  }
}

// Call it only with a result other than 0: anything but ENOENT is reported as a failed lookup.
// Both branches end the command, and callers rely on that by going on without a return.
void not_found(const std::string& what, int r, ShareSession& s) {
  if (r == ENOENT) die(what + ": not found in share \"" + s.share().name + "\"", kExitNotFound);
  die(what + ": lookup failed: " + result_text(r) + s.log_hint());
}

// The server and the share's session of one lookup; rt outlives it.
struct QuerySession {
  // The backend is started before the session is opened. The note about a reader view goes to
  // stderr, so that JSON on stdout is not disturbed.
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

// One lookup of find: a path in the share, or an object GUID.
struct Lookup {
  // An empty guid marks a lookup by path; label is the text used in messages.
  std::string label, path, guid;
};

int run_find(Globals& g, const QueryOptions& o) {
  // The two sides are equal when both kinds are missing and also when both are given, so one test
  // refuses both cases.
  if (o.paths.empty() == o.guids.empty()) die("find needs PATH... or --guid GUID... (one kind of them)", kExitUsage);
  long long at = at_time(o.at);
  // Called only for its check, the result is dropped: a bad path ends the command before the
  // Runtime is built and a server started. locate() normalises the paths again later.
  for (const std::string& p : o.paths) normal_path(p);  // refuses what no share path can be, first
  Runtime rt(g);
  ShareInfo share = rt.ws->pick_share(g.share);
  std::vector<Lookup> lookups;
  for (const std::string& guid : o.guids) lookups.push_back({"object " + guid, "", guid});
  for (size_t i = 0; i < o.paths.size(); ++i) {
    auto where = locate(*rt.ws, g, o.paths[i]);
    // The first path decides the share, replacing the one picked above, and each later path must
    // lie in the same one. Lookups by GUID keep the picked share.
    if (i > 0 && where.first.name != share.name) die("the paths given lie in different shares", kExitUsage);
    share = where.first;
    lookups.push_back({where.second, where.second, ""});
  }
  QuerySession q(g, rt, share);
  int missing = 0;
  for (const Lookup& l : lookups) {
    index_iface_props p;
    int r = l.guid.empty() ? q.session->find_path(l.path, at, o.version, p)
                           : q.session->find_guid(l.guid, at, o.version, p);
    // With several lookups a missing item is noted on stderr and the rest still run; the exit code
    // then tells of it at the end. A single miss, or any other error, ends the command through
    // not_found.
    if (r == ENOENT && lookups.size() > 1) {
      fprintf(stderr, "iiface: %s: not found in share \"%s\"\n", l.label.c_str(), share.name.c_str());
      ++missing;
      continue;
    }
    if (r != 0) not_found(l.label, r, *q.session);
    if (o.json) {
      // One object per line for each item found, not an array as ls and extents print.
      std::cout << props_json(p) << "\n";
      continue;
    }
    std::cout << "share \"" << share.name << "\" (" << share.root << ")"
              << (at ? ", as of " + format_time_ns(at) : std::string()) << ":\n";
    print_detail(std::cout, p);
  }
  return missing ? kExitNotFound : kExitOk;
}

// Lists dir and, with recursive, every directory below it; rows gathered in one list.
void list_tree(ShareSession& s, const std::string& dir, long long at, bool recursive, bool json) {
  // Walks breadth first: directories found are queued at the back, so all of one level is listed
  // before the next.
  std::deque<std::string> todo = {dir};
  std::vector<std::unique_ptr<BrowseList>> lists;
  while (!todo.empty()) {
    std::string d = todo.front();
    todo.pop_front();
    lists.emplace_back(new BrowseList(s.iface()));
    if (int r = s.list_dir(d, at, *lists.back())) not_found(d, r, s);
    // Text is printed as the walk goes, so an error further down leaves the earlier directories on
    // screen. JSON is printed only after the whole walk has succeeded, which is why the lists are
    // kept until then.
    if (!json) {
      if (recursive) std::cout << (lists.size() > 1 ? "\n" : "") << d << ":\n";
      print_list(*lists.back(), false, "(empty)");
    }
    if (!recursive) continue;
    // Should a listing hold the directory itself, the comparison with d keeps it from being queued
    // again, which would never end. Entries without a valid mode are not descended into.
    for (const index_iface_props* p : lists.back()->sorted_by_path())
      if (p->mode_valid && S_ISDIR(p->mode) && p->path != d) todo.push_back(p->path);
  }
  if (!json) return;
  std::cout << "[";
  // Shared by all the lists, so that the commas are right across them and an empty directory adds
  // none.
  bool first = true;
  for (const auto& list : lists)
    for (const index_iface_props* p : list->sorted_by_path()) {
      std::cout << (first ? "" : ",") << props_json(*p);
      first = false;
    }
  std::cout << "]\n";
}

int run_ls(Globals& g, const QueryOptions& o) {
  long long at = at_time(o.at);
  Runtime rt(g);
  auto where = locate(*rt.ws, g, o.path.empty() ? "/" : o.path);
  QuerySession q(g, rt, where.first);
  // The root is listed without this check. Any other path is looked up first, at the same time as
  // the listing, so that a missing path and a file each get their own message.
  if (where.second != "/") {
    index_iface_props dir;
    if (int r = q.session->find_path(where.second, at, "", dir)) not_found(where.second, r, *q.session);
    if (!dir.mode_valid || !S_ISDIR(dir.mode)) die(where.second + ": not a directory");
  }
  list_tree(*q.session, where.second, at, o.recursive, o.json);
  return kExitOk;
}

// Takes a GUID and no path, so the share comes from --share or the default and locate() is not
// needed. The same time applies to the object and to its extents.
int run_extents(Globals& g, const QueryOptions& o) {
  long long at = at_time(o.at);
  Runtime rt(g);
  QuerySession q(g, rt, rt.ws->pick_share(g.share));
  // The extent search answers an empty list for an object it does not know: the object itself is
  // looked up first, so that an unknown GUID is "not found" as in find.
  index_iface_props file;
  if (int r = q.session->find_guid(o.guid, at, "", file)) not_found("object " + o.guid, r, *q.session);
  BrowseList list(q.session->iface());
  if (int r = q.session->list_extents(o.guid, at, list)) not_found("object " + o.guid, r, *q.session);
  print_list(list, o.json, "(no extents recorded for object " + o.guid + ")");
  return kExitOk;
}

// The options are bound to o by reference, so o must live until parsing is done. All three callers
// here keep --at.
void add_common(CLI::App* cmd, QueryOptions& o, bool with_time = true) {
  if (with_time)
    cmd->add_option("--at", o.at, "As of TIME: \"2026-12-18 10:00:00\", ISO 8601, \"10 minutes ago\", \"yesterday\"");
  cmd->add_flag("--json", o.json, "Print JSON");
}

}  // namespace

void add_query_commands(CLI::App& app, Globals& g) {
  // One set of options is shared by the three subcommands and kept alive by their callbacks. Each
  // callback overwrites g.run, which holds a single command.
  auto o = std::make_shared<QueryOptions>();
  CLI::App* find = app.add_subcommand("find", "Look items up by path or by object GUID");
  find->add_option("PATH", o->paths, "Paths in the share (\"/a/b\") or below the share's root directory");
  find->add_option("--guid", o->guids, "Object GUIDs instead of paths");
  find->add_option("--version", o->version,
                   "This version GUID, among the changes not yet delivered (the index server is asked without it)");
  add_common(find, *o);
  find->callback([&g, o] { g.run = [&g, o] { return run_find(g, *o); }; });

  CLI::App* ls = app.add_subcommand("ls", "List the children of a directory");
  // Stays empty when not given; run_ls turns that into "/".
  ls->add_option("DIR", o->path, "Directory in the share (default \"/\")");
  ls->add_flag("-R,--recursive", o->recursive, "Also every directory below");
  add_common(ls, *o);
  ls->callback([&g, o] { g.run = [&g, o] { return run_ls(g, *o); }; });

  CLI::App* ext = app.add_subcommand("extents", "List the data extents of a file");
  ext->add_option("GUID", o->guid, "Object GUID of the file")->required();
  add_common(ext, *o);
  ext->callback([&g, o] { g.run = [&g, o] { return run_extents(g, *o); }; });
}

}  // namespace iiface_tool
