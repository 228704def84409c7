// iiface status: what a share's library object tells of itself (its counters and status texts), the
// changes waiting in the share's journals for delivery, and the generations set aside.
//
// The counters and status texts belong to the interface object that this command starts: a start
// replays the journals and delivers them at once (unless the hook file holds deliveries back), so the
// journals are read before it as well as after it, and a lookup of the share's root makes the query
// status tell whether the index server answers.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

#include "commands.h"
#include "journal_scan.h"
#include "json_out.h"
#include "set_aside_tool.h"
#include "share_session.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

struct StatusOptions {
  bool json = false;
};

struct Pending {
  std::vector<JournalReport> journals;
  uint64_t records = 0;
};

// What the library object said, when it started.
struct LibraryView {
  std::string start_error;  // empty once started
  bool reader_view = false;
  std::string flush_status, query_status;
  std::map<std::string, std::string> counters;  // without the "index." prefix
};

Pending pending_in(const std::string& collect_dir) {
  Pending p;
  if (access(collect_dir.c_str(), F_OK) != 0) return p;  // the share has never been started
  for (const std::string& f : journal_files(collect_dir)) {
    p.journals.push_back(scan_journal(f, "", nullptr));
    p.records += p.journals.back().records;
  }
  return p;
}

LibraryView look_at_library(Runtime& rt, const ShareInfo& share) {
  LibraryView v;
  SessionOptions so;
  so.allow_reader = true;
  std::unique_ptr<ShareSession> session;
  try {
    session.reset(new ShareSession(*rt.ws, share, so));
  } catch (const ToolFailure& e) {
    v.start_error = e.what();
    return v;
  }
  v.reader_view = session->reader_view();
  index_iface_props root;
  session->find_path("/", 0, "", root);  // its result is what the query status tells
  std::map<std::string, std::string> counters;
  session->iface().get_counters(counters);
  for (const auto& kv : counters) v.counters[kv.first.compare(0, 6, "index.") == 0 ? kv.first.substr(6) : kv.first] = kv.second;
  v.flush_status = session->iface().get_flush_status_msg();
  v.query_status = session->iface().get_query_status_msg();
  return v;
}

std::vector<SetAsideGeneration> set_aside_of(const Workspace& ws, const ShareInfo& share) {
  std::vector<SetAsideGeneration> out;
  for (const SetAsideGeneration& g : list_set_aside(ws.index_root()))
    if (g.share == share.name) out.push_back(g);
  return out;
}

std::string pending_json(const Pending& p) {
  std::vector<std::string> journals;
  for (const JournalReport& r : p.journals)
    journals.push_back(JsonFields().text("path", r.path).unsigned_number("bytes", r.size)
                           .unsigned_number("records", r.records).boolean("replayable", r.replayable()).str());
  return JsonFields().unsigned_number("records", p.records).raw("journals", json_array(journals)).str();
}

void print_json(const ShareInfo& share, const LibraryView& v, const Pending& before, const Pending& after,
                const std::vector<SetAsideGeneration>& set_aside) {
  JsonFields j;
  j.text("share", share.name).text("root", share.root).unsigned_number("subclient", share.subclient_id);
  j.boolean("started", v.start_error.empty()).text("start_error", v.start_error).boolean("reader_view", v.reader_view);
  if (v.start_error.empty()) {
    JsonFields counters;
    for (const auto& kv : v.counters) counters.raw(kv.first.c_str(), kv.second);  // decimal numbers
    j.text("flush_status", v.flush_status).text("query_status", v.query_status).raw("counters", counters.str());
  } else {
    j.null("flush_status").null("query_status").null("counters");
  }
  j.raw("pending_at_start", pending_json(before)).raw("pending", pending_json(after));
  std::vector<std::string> gens;
  for (const SetAsideGeneration& g : set_aside) gens.push_back(set_aside_json(g));
  printf("%s\n", j.raw("set_aside", json_array(gens)).str().c_str());
}

void print_pending(const char* when, const Pending& p) {
  printf("%s: %llu records in %zu journal%s\n", when, (unsigned long long)p.records, p.journals.size(),
         p.journals.size() == 1 ? "" : "s");
  for (const JournalReport& r : p.journals)
    printf("  %s: %llu bytes, %llu records%s\n", r.path.c_str(), (unsigned long long)r.size,
           (unsigned long long)r.records, r.replayable() ? "" : " (not wholly replayable: see 'iiface journal check')");
}

void print_text(const ShareInfo& share, const LibraryView& v, const Pending& before, const Pending& after,
                const std::vector<SetAsideGeneration>& set_aside) {
  printf("share \"%s\" (%s), subclient %llu\n", share.name.c_str(), share.root.c_str(),
         (unsigned long long)share.subclient_id);
  if (!v.start_error.empty()) {
    printf("library: %s\n", v.start_error.c_str());
  } else {
    if (v.reader_view) printf("library: a reader view (the share is being recorded by another iiface process)\n");
    printf("flush status: %s\nquery status: %s\ncounters:", v.flush_status.c_str(), v.query_status.c_str());
    for (const auto& kv : v.counters) printf(" %s=%s", kv.first.c_str(), kv.second.c_str());
    printf("\n");
  }
  print_pending("pending when the command started", before);
  print_pending("pending now", after);
  printf("set aside: %zu generation%s%s\n", set_aside.size(), set_aside.size() == 1 ? "" : "s",
         set_aside.empty() ? "" : " ('iiface journal resend FOLDER' offers one again)");
  for (const SetAsideGeneration& g : set_aside)
    printf("  %s: %llu records, refused %llu times: %s\n", g.folder.c_str(), (unsigned long long)g.records,
           (unsigned long long)g.refused, g.reason.empty() ? "(no reason given)" : g.reason.c_str());
}

int run_status(Globals& g, const StatusOptions& o) {
  Runtime rt(g);
  ShareInfo share = rt.ws->pick_share(g.share);
  const std::string collect_dir = rt.ws->collect_dir(share);
  Pending before = pending_in(collect_dir);
  rt.start_backend(g);
  LibraryView v = look_at_library(rt, share);
  Pending after = pending_in(collect_dir);
  std::vector<SetAsideGeneration> set_aside = set_aside_of(*rt.ws, share);
  if (o.json)
    print_json(share, v, before, after, set_aside);
  else
    print_text(share, v, before, after, set_aside);
  return v.start_error.empty() ? kExitOk : kExitFailure;
}

}  // namespace

void add_status_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<StatusOptions>();
  CLI::App* cmd = app.add_subcommand("status", "Show a share's counters, status texts, pending and set-aside generations");
  cmd->add_flag("--json", o->json, "Print one JSON object");
  cmd->callback([&g, o] { g.run = [&g, o] { return run_status(g, *o); }; });
}

}  // namespace iiface_tool
