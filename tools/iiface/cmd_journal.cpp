// iiface journal check|dump|repair [FILE|DIR]: inspect and mend the library's journal files
// offline. Without an argument, the journals of every share in the data directory.
// iiface journal set-aside|resend: the generations the index server refused, listed and offered again.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "collect_handler.h"
#include "commands.h"
#include "journal_scan.h"
#include "json_out.h"
#include "props_view.h"
#include "set_aside.h"
#include "set_aside_tool.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

// The parser admits five words for action, so run_journal can take what is left after its other
// tests to be repair. An empty target means the data directory's index root, except for resend,
// which refuses it. Only check, dump and repair use sync_folder.
struct JournalOptions {
  std::string action;
  std::string target;
  std::string sync_folder;
  bool json = false;
};

// Any value outside the four operations prints as NONE, so a dump gets past a record with an odd
// operation.
const char* op_name(int op) {
  switch (op) {
    case index_iface_props::IDX_OP_ADD: return "ADD";
    case index_iface_props::IDX_OP_UPD: return "UPD";
    case index_iface_props::IDX_OP_DEL: return "DEL";
    case index_iface_props::IDX_OP_REN: return "REN";
    default: return "NONE";
  }
}

// Prints facts first and the verdict last, from a report that scan_journal has already filled; it
// reads no file itself.
void print_check(const JournalReport& r) {
  printf("%s: %llu bytes, %llu whole lines, %llu records to replay", r.path.c_str(), (unsigned long long)r.size,
         (unsigned long long)r.lines, (unsigned long long)r.records);
  if (!r.read_error.empty()) printf("; unreadable: %s", r.read_error.c_str());
  if (r.torn_tail)
    printf("; incomplete last line of %llu bytes at byte %llu", (unsigned long long)r.tail_length,
           (unsigned long long)r.tail_offset);
  printf("\n");
  for (const JournalProblem& p : r.damage)
    printf("  damaged: line %llu at byte %llu: %s\n", (unsigned long long)p.line, (unsigned long long)p.offset,
           p.what.c_str());
  // The order of these tests matters: an interrupted append is also repairable, so it must be
  // asked for before the plain repairable case or its own message would never appear.
  if (r.replayable()) printf("  ok: the library replays it\n");
  else if (r.repairable() && r.torn_append)
    printf("  an interrupted append: a start cuts it off when this is the newest journal, and refuses it otherwise;"
           " 'iiface journal repair' can cut it\n");
  else if (r.repairable()) printf("  the library refuses it; 'iiface journal repair' can cut the incomplete line\n");
  else printf("  the library refuses it; it needs a manual repair\n");
}

std::string check_json(const JournalReport& r) {
  std::vector<std::string> damage;
  for (const JournalProblem& p : r.damage)
    damage.push_back(JsonFields().unsigned_number("line", p.line).unsigned_number("offset", p.offset)
                         .text("what", p.what).str());
  JsonFields j;
  j.text("path", r.path).unsigned_number("bytes", r.size).unsigned_number("lines", r.lines);
  j.unsigned_number("records", r.records).text("sync_folder", r.sync_folder);
  j.boolean("incomplete_last_line", r.torn_tail).unsigned_number("tail_offset", r.tail_offset);
  j.unsigned_number("tail_length", r.tail_length).boolean("interrupted_append", r.torn_append);
  j.raw("damage", json_array(damage)).text("read_error", r.read_error);
  return j.boolean("replayable", r.replayable()).boolean("repairable", r.repairable()).str();
}

std::string repair_json(const std::string& path, bool ok, const RepairResult& res) {
  return JsonFields().text("path", path).boolean("ok", ok).boolean("changed", res.changed)
      .text("saved_as", res.saved_as).text("message", res.message).str();
}

// scan_journal calls this through the visitor while it reads, so records are printed before it is
// known whether the whole journal is replayable. run_journal reports that afterwards on stderr and
// through the exit code.
void dump_record(uint64_t line, uint64_t offset, const index_iface_props& p, bool json) {
  if (json) {
    std::cout << "{\"line\":" << line << ",\"offset\":" << offset << ",\"op\":\"" << op_name(p.idx_ops)
              << "\",\"record\":" << props_json(p) << "}\n";
    return;
  }
  std::cout << "line " << line << " at byte " << offset << ": " << op_name(p.idx_ops) << " "
            << (p.path.empty() ? "(no path)" : p.path) << "\n";
  print_detail(std::cout, p);
}

// A journal in a data directory's collect directory belongs to a share whose lock sits beside the
// directory: refuse to repair while a process records into it.
bool lock_collect_dir(const std::string& journal, FileLock& lock, RepairResult& res) {
  // The lock's name is the directory's name plus ".lock": for "/d/7/collect/collect_file_1" it is
  // "/d/7/collect.lock", beside the directory and not in it.
  std::string dir = journal.substr(0, journal.rfind('/'));
  std::string lock_path = dir + ".lock";
  // Where no lock file exists there is nothing to hold, and the repair goes on without one. The
  // lock object is the caller's, so that it lasts through the repair and not just through this
  // check.
  if (dir.empty() || access(lock_path.c_str(), F_OK) != 0 || lock.try_lock(lock_path)) return true;
  res.message = "refusing to repair " + journal + ": its share is in use by another iiface process";
  return false;
}

void print_set_aside(const SetAsideGeneration& s, bool json) {
  if (json) {
    std::cout << set_aside_json(s) << "\n";
    return;
  }
  std::cout << s.folder << "\n  share " << s.share << ", " << s.records << " records, refused " << s.refused
            << " times in a row: " << (s.reason.empty() ? "(no reason given)" : s.reason) << "\n";
  if (!s.problem.empty()) std::cout << "  incomplete: " << s.problem << "\n";
}

int run_set_aside_list(Globals& g, const JournalOptions& o) {
  std::string root = o.target;
  if (root.empty()) root = Workspace(g.data_dir.empty() ? default_data_dir() : g.data_dir).index_root();
  std::vector<SetAsideGeneration> found = list_set_aside(root);
  for (const SetAsideGeneration& s : found) print_set_aside(s, o.json);
  if (found.empty() && !o.json) printf("%s.bkp: no set-aside generations\n", root.c_str());
  return kExitOk;
}

// Submits the collect file as a new transaction of the share's subclient and waits for its end.
void submit_again(const std::string& url, const ShareInfo& share, const SetAsideGeneration& s) {
  CTesselCollectHandler handler(0, static_cast<unsigned long>(share.subclient_id), "", url, "", nullptr, 0, "", "");
  App::ProcessingStatus status = App::ProcessingStatus_UNKNOWN;
  CZoError err = handler.SubmitNewTransaction(status, EScanJobType_NFS_INDEX, {s.folder + "/" + set_aside::kCollectFileName}, false);
  // Waits only when the submission went through; otherwise err still holds the submission's error
  // for the test below.
  if (!err.IsError()) err = handler.WaitForTransaction(status, true, nullptr, nullptr, 500, EScanJobType_NFS_INDEX);
  if (err.IsError()) die("resend of " + s.folder + " failed: " + err.AsString());
  // An exchange without error can still end in a refusal, which only the status shows. Both
  // failures end the command here, so run_resend moves the folder only after a completed
  // transaction.
  if (status != App::ProcessingStatus_COMPLETED)
    die("the index server refused " + s.folder + " again: " +
        (handler.LastFailureReason().empty() ? "status " + std::to_string(status) : handler.LastFailureReason()));
}

int run_resend(Globals& g, const JournalOptions& o) {
  if (o.target.empty()) die("resend needs the folder of a set-aside generation ('iiface journal set-aside' lists them)", kExitUsage);
  SetAsideGeneration s = read_set_aside(o.target);
  if (!s.problem.empty()) die(s.folder + ": " + s.problem);
  Runtime rt(g);
  ShareInfo share = rt.ws->pick_share(s.share);
  // The share's own process would meet this transaction as one left open and close it.
  FileLock share_lock;
  if (!share_lock.try_lock(rt.ws->share_lock_path(share)))
    die("refusing to resend: share " + share.name + " is in use by another iiface process", kExitBusy);
  rt.start_backend(g);
  submit_again(rt.backend->url(), share, s);
  const std::string done = resent_folder(s);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(done).parent_path(), ec);
  std::filesystem::rename(s.folder, done, ec);
  if (ec) die("the index server accepted " + s.folder + ", but it could not be moved to " + done + ": " + ec.message());
  if (o.json)
    printf("%s\n", JsonFields().text("folder", s.folder).text("share", s.share).unsigned_number("records", s.records)
                       .boolean("accepted", true).text("moved_to", done).str().c_str());
  else
    printf("%s: accepted by the index server (%llu records); moved to %s\n", s.folder.c_str(),
           static_cast<unsigned long long>(s.records), done.c_str());
  return kExitOk;
}

// One journal checked, dumped or repaired: whether all is well with it. json receives its JSON
// object (check and repair with --json).
bool process_journal(const JournalOptions& o, const std::string& f, std::string& json) {
  RecordVisitor visit;
  if (o.action == "dump") visit = [&o](uint64_t l, uint64_t off, const index_iface_props& p) { dump_record(l, off, p, o.json); };
  JournalReport r = scan_journal(f, o.sync_folder, visit);
  if (o.action == "check") {
    if (o.json) json = check_json(r);
    else print_check(r);
    return r.replayable();
  }
  if (o.action == "dump") {
    if (!r.replayable()) fprintf(stderr, "iiface: %s: not wholly replayable (see 'iiface journal check')\n", f.c_str());
    return r.replayable();
  }
  RepairResult res;
  FileLock share_lock;
  bool ok = lock_collect_dir(f, share_lock, res) && repair_journal(r, res);
  if (ok && !o.json) printf("%s\n", res.message.c_str());
  if (!ok) fprintf(stderr, "iiface: %s\n", res.message.c_str());
  if (o.json) json = repair_json(f, ok, res);
  return ok;
}

// check, dump and repair. With --json, check and repair print one object with every journal's result
// and the crowded directories; dump prints its records alone on stdout, its notes go to stderr.
int run_journal_files(Globals& g, const JournalOptions& o) {
  std::string target = o.target;
  if (target.empty()) target = Workspace(g.data_dir.empty() ? default_data_dir() : g.data_dir).index_root();
  std::vector<std::string> files = journal_files(target);
  if (files.empty() && !o.json) {
    printf("%s: no journal files (collect_file_*)\n", target.c_str());
    return kExitOk;
  }
  bool all_good = true;
  std::vector<std::string> crowded, journals;
  for (const auto& crowd : crowded_collect_dirs(files)) {
    all_good = false;
    if (o.json && o.action != "dump")
      crowded.push_back(JsonFields().text("dir", crowd.first).unsigned_number("journals", crowd.second).str());
    else
      fprintf(o.json ? stderr : stdout, "%s%s: %zu journals; the library starts with at most two\n",
              o.json ? "iiface: " : "", crowd.first.c_str(), crowd.second);
  }
  for (const std::string& f : files) {
    std::string json;
    all_good = process_journal(o, f, json) && all_good;
    if (!json.empty()) journals.push_back(json);
  }
  if (o.json && o.action != "dump")
    printf("%s\n", JsonFields().boolean("ok", all_good).raw("crowded", json_array(crowded))
                       .raw("journals", json_array(journals)).str().c_str());
  return all_good ? kExitOk : kExitFailure;
}

int run_journal(Globals& g, const JournalOptions& o) {
  if (o.action == "set-aside") return run_set_aside_list(g, o);
  if (o.action == "resend") return run_resend(g, o);
  return run_journal_files(g, o);
}

}  // namespace

void add_journal_command(CLI::App& app, Globals& g) {
  auto o = std::make_shared<JournalOptions>();
  CLI::App* cmd = app.add_subcommand("journal", "Check, dump or repair journal files offline; list and resend set-aside generations");
  cmd->add_option("ACTION", o->action, "check | dump | repair | set-aside | resend")
      ->required()
      ->check(CLI::IsMember({"check", "dump", "repair", "set-aside", "resend"}));
  cmd->add_option("FILE_OR_DIR", o->target,
                  "A journal, a collect directory or an index root (default: the data directory's); "
                  "resend: a set-aside generation's folder");
  cmd->add_option("--sync-folder", o->sync_folder, "Content root the paths were journalled under (default: guessed)");
  cmd->add_flag("--json", o->json,
                "check, repair: one JSON object; dump, set-aside: one per record or generation; resend: one");
  cmd->callback([&g, o] { g.run = [&g, o] { return run_journal(g, *o); }; });
}

}  // namespace iiface_tool
