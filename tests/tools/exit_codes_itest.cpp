// Every iiface command as a table of cases: its exit code (0 done, 1 failure, 2 wrong arguments, 3 not
// found, 4 in use by another process) and, with --json, the fields of what it prints, parsed and
// compared with the tree and the journals that the test made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"
#include "workspace.h"

namespace iiface_test {
namespace {

// One whole journal record, newline included, so whatever is written after it starts at offset
// kAdd.size(); the damage and tail offsets below are checked against that. MODE 33188 is octal
// 0100644, a regular file. The dump case expects the path /docs/a.txt, so the leading /5 of the
// ERP field is not part of the path within the share.
const std::string kAdd =
    "*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<VTMS>1700000000|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|"
    "<FS>42|<MODE>33188|<ERP>/5/docs/a.txt|\n";
// Breaks off inside a tag and has no newline. The missing newline is what makes it an incomplete
// last line, which can be repaired, and not a damaged line; adding one would change what the torn
// cases test.
const std::string kTorn = "*??|<UPD>|<ADDV>1|<VG";

// The lines of a JSON Lines output, each parsed.
std::vector<Json> json_lines(const std::string& out) {
  // std::getline yields nothing after a final newline, so empty output gives an empty vector and n
  // terminated lines give n values. A blank line in between would be handed to the parser as it
  // is.
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Returns a set, so comparisons do not depend on the order of a listing; a path listed twice would
// not show up here.
std::set<std::string> paths_of(const Json& array) {
  std::set<std::string> out;
  for (const Json& item : array.items) out.insert(item["path"].text);
  return out;
}

// Gives each test a fresh small tree and a data directory path that the first iiface run has to
// fill. Runs within one test share that data directory, so what one command records, the next one
// finds; the tests and their tables rely on this and are written in a fixed order.
class ExitCodes : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp at once, and gtest then does not run the test body. Below
  // the root the tree has two directories and five files, the 7 entries that the index summary is
  // checked for; adding a file changes the expected counts, listings and extents.
  void SetUp() override {
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    // Parents come before children because mkdir makes one level at a time; the empty string makes
    // the tree's root itself.
    for (const char* d : {"", "/a", "/a/sub"}) ASSERT_EQ(mkdir((tree_ + d).c_str(), 0755), 0);
    // The sizes are chosen for an extent size of 1000: 10 bytes fit in one extent, while the 2500
    // of big need three. Each stream is a temporary, closed at the end of its statement, so the
    // data is on disk before any command reads it.
    std::ofstream(tree_ + "/a/f1") << std::string(10, 'x');
    std::ofstream(tree_ + "/a/big") << std::string(2500, 'y');
    std::ofstream(tree_ + "/a/empty");
    std::ofstream(tree_ + "/a/sub/x") << "x";
    std::ofstream(tree_ + "/top.txt") << "top";
    // Journals of their own, outside the data directory: one damaged, one torn at its end.
    ASSERT_EQ(mkdir((tmp_.path() + "/bad").c_str(), 0755), 0);
    // Each journal has a folder to itself, so repairing one, which also leaves a saved copy beside
    // it, does not touch the other.
    ASSERT_EQ(mkdir((tmp_.path() + "/torn").c_str(), 0755), 0);
    bad_ = tmp_.path() + "/bad/collect_file_0000000001";
    torn_ = tmp_.path() + "/torn/collect_file_0000000001";
    std::ofstream(bad_) << kAdd << "junk|\n";
    std::ofstream(torn_) << kAdd << kTorn;
  }

  // Puts --data ahead of the command's own arguments and gives each run a new numbered directory
  // (run0, run1 and so on), so that runs do not share one. The index persists between calls
  // because data_ stays the same.
  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(tmp_.path() + "/run" + std::to_string(runs_++), all);
  }
  // The object GUID of a path, as find tells it.
  std::string guid_of(const std::string& path) {
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
    // failed lookup therefore yields an empty string, and the caller carries on with it.
    RunResult r = iiface({"find", path, "--json"});
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out)["object_guid"].text : "";
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    // May be nullptr where the exit code alone matters. An ASSERT inside a check ends that check,
    // not the table.
    std::function<void(const RunResult&)> check;  // of stdout and stderr, for the exit code above
  };
  // Runs the cases in the order given against the same data directory, so a case may depend on
  // what an earlier one did. A failing case is reported under its name and the rest still run.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RunResult r = iiface(c.args);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      // Codes above 1 must come with a message that begins with the program's name; rfind with
      // position 0 tests just the start of the text. Code 1 is left out because commands such as
      // journal check also use it to report findings on stdout.
      if (c.exit_code != 0 && c.exit_code != 1) {
        EXPECT_EQ(r.err.rfind("iiface: ", 0), 0u) << r.err;
      }
      // Output that is not as expected can make a check throw, for instance items.at(0) on an
      // empty list. Catching it here turns that into a failure of this one case instead of the end
      // of the whole test.
      try {
        if (c.check) c.check(r);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unreadable output: " << e.what() << "\n" << r.out;
      }
    }
  }

  TempDir tmp_;
  std::string tree_, data_, bad_, torn_;
  int runs_ = 0;
};

TEST_F(ExitCodes, every_command_answers_with_its_code_and_its_json) {
  RunResult first = iiface({"index", tree_, "--extent-size", "1000", "--json", "--no-progress"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json summary = Json::parse(first.out);
  // The root is not counted: /a, /a/sub and the five files make 7.
  EXPECT_EQ(summary["recorded"].num(), 7);
  EXPECT_EQ(summary["extents"].num(), 6);  // f1: 1, big: 3, sub/x: 1, top.txt: 1; empty: none
  EXPECT_EQ(summary["reconciled"].text, "false");
  EXPECT_EQ(summary["interrupted"].text, "false");
  EXPECT_EQ(summary["limit_reached"].text, "false");
  // Fetched before the table is built, because the GUIDs are copied into the arguments of its
  // cases.
  const std::string big = guid_of("/a/big"), empty = guid_of("/a/empty");
  const std::map<std::string, DiskEntry> disk = scan_tree(tree_);
  const std::string version = std::string("iiface ") + IIFACE_PROJECT_VERSION + "\n";

  // The order matters: the torn journal is checked before it is repaired and dumped after, and
  // both further index runs precede the lookups that expect the whole tree.
  const std::vector<Case> cases = {
      {"--version", {"--version"}, 0, [&](const RunResult& r) { EXPECT_EQ(r.out, version); }},
      {"unknown command", {"frobnicate"}, 2, nullptr},
      {"log level out of range", {"--log-level", "8", "ls"}, 2, nullptr},
      {"index again: reconciled, nothing removed",
       {"index", tree_, "--extent-size", "1000", "--json", "--no-progress"},
       0,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["reconciled"].text, "true");
         EXPECT_EQ(j["removed"].num(), 0);
         // Nothing changed but the directories' access times, which listing them may have moved.
         EXPECT_EQ(j["recorded"].num() + j["unchanged"].num(), 7);
         // Equal counts mean that whatever was recorded again was an update of a known entry and
         // none was new.
         EXPECT_EQ(j["recorded"].num(), j["updated"].num());
         EXPECT_EQ(j["files"].num(), 0);
         EXPECT_EQ(j["extents"].num(), 0);
         EXPECT_EQ(j["share"].text, "tree");
       }},
      {"index to a limit", {"index", tree_, "--limit", "2", "--extent-size", "1000", "--json", "--no-progress"}, 0,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         // The sum is compared, not either part, since a directory whose access time moved counts
         // as recorded and otherwise as unchanged. The recursive listing further down still
         // expects the full tree, so a run stopped by its limit must not remove the entries it did
         // not reach.
         EXPECT_EQ(j["recorded"].num() + j["unchanged"].num(), 2);
         EXPECT_EQ(j["limit_reached"].text, "true");
         EXPECT_EQ(j["interrupted"].text, "false");
       }},
      {"find by path", {"find", "/a/f1", "--json"}, 0,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["path"].text, "/a/f1");
         EXPECT_EQ(j["kind"].text, "file");
         EXPECT_EQ(j["size"].num(), 10);
         EXPECT_EQ(j["extent_present"].num(), 1);
       }},
      {"find of a path on disk", {"find", tree_ + "/a/sub/x", "--json"}, 0,
       [](const RunResult& r) { EXPECT_EQ(Json::parse(r.out)["path"].text, "/a/sub/x"); }},
      {"find of a missing path", {"find", "/a/nope", "--json"}, 3,
       [](const RunResult& r) {
         // With --json a miss leaves stdout empty; the reason goes to stderr.
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find("/a/nope: not found in share \"tree\""), std::string::npos) << r.err;
       }},
      {"find of one found and one missing", {"find", "/a/f1", "/a/nope", "--json"}, 3,
       [](const RunResult& r) {
         // One missing path decides the exit code, but the path that was found is still printed.
         std::vector<Json> lines = json_lines(r.out);
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0]["path"].text, "/a/f1");
       }},
      {"find by GUID", {"find", "--guid", big, "--json"}, 0,
       [](const RunResult& r) { EXPECT_EQ(Json::parse(r.out)["path"].text, "/a/big"); }},
      {"find of an unknown GUID", {"find", "--guid", "no-such-guid"}, 3, nullptr},
      {"find without what to find", {"find"}, 2, nullptr},
      {"ls of a directory", {"ls", "/a", "--json"}, 0,
       [](const RunResult& r) {
         // Direct children only: /a/sub is listed, /a/sub/x is not.
         EXPECT_EQ(paths_of(Json::parse(r.out)), (std::set<std::string>{"/a/big", "/a/empty", "/a/f1", "/a/sub"}));
       }},
      {"ls --recursive of the share: the whole tree in one array", {"ls", "/", "--recursive", "--json"}, 0,
       [&](const RunResult& r) {
         // Compares the listing with what scan_tree read from disk before the table ran, so no
         // case ahead of this one may change the tree.
         Differences d = compare_index(listed_by_path(Json::parse(r.out)), disk, true);
         EXPECT_TRUE(d.none()) << describe(d);
       }},
      {"ls --recursive as text: a table per directory", {"ls", "/a", "-R"}, 0,
       [](const RunResult& r) {
         EXPECT_EQ(r.out.rfind("/a:\n", 0), 0u) << r.out;
         EXPECT_NE(r.out.find("\n/a/sub:\n"), std::string::npos) << r.out;
         EXPECT_NE(r.out.find("/a/sub/x"), std::string::npos) << r.out;
       }},
      {"ls of a missing directory", {"ls", "/nope", "--json"}, 3, [](const RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"ls of a file", {"ls", "/a/f1"}, 1,
       [](const RunResult& r) { EXPECT_NE(r.err.find("/a/f1: not a directory"), std::string::npos) << r.err; }},
      {"ls of an unknown share", {"ls", "/", "--share", "nosuch"}, 2, nullptr},
      {"extents of a file", {"extents", big, "--json"}, 0,
       [&](const RunResult& r) {
         Json j = Json::parse(r.out);
         ASSERT_EQ(j.items.size(), 3u);
         // 2500 bytes at 1000 an extent give three, numbered 0, 1 and 2 in this order; each
         // carries the GUID of the file it belongs to.
         for (size_t i = 0; i < 3; ++i) {
           EXPECT_EQ(j.items[i]["kind"].text, "extent");
           EXPECT_EQ(j.items[i]["extent_number"].num(), static_cast<long long>(i));
           EXPECT_EQ(j.items[i]["object_guid"].text, big);
         }
       }},
      {"extents of a file that has none", {"extents", empty, "--json"}, 0,
       [](const RunResult& r) { EXPECT_EQ(Json::parse(r.out).items.size(), 0u); }},
      {"extents of an unknown GUID", {"extents", "no-such-guid", "--json"}, 3,
       [](const RunResult& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find("object no-such-guid: not found"), std::string::npos) << r.err;
       }},
      {"extents without a GUID", {"extents"}, 2, nullptr},
      {"journal check of the data directory", {"journal", "check", "--json"}, 0,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "true");
         EXPECT_EQ(j["crowded"].items.size(), 0u);
         ASSERT_GE(j["journals"].items.size(), 1u);
         for (const Json& journal : j["journals"].items) {
           EXPECT_EQ(journal["replayable"].text, "true");
           EXPECT_EQ(journal["records"].num(), 0);  // everything was delivered
         }
       }},
      {"journal check of a damaged journal", {"journal", "check", bad_, "--json"}, 1,
       [&](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "false");
         ASSERT_EQ(j["journals"].items.size(), 1u);
         const Json& journal = j["journals"].items[0];
         EXPECT_EQ(journal["path"].text, bad_);
         // Both lines are counted, but just the ADD is a record.
         EXPECT_EQ(journal["lines"].num(), 2);
         EXPECT_EQ(journal["records"].num(), 1);
         EXPECT_EQ(journal["replayable"].text, "false");
         EXPECT_EQ(journal["repairable"].text, "false");
         ASSERT_EQ(journal["damage"].items.size(), 1u);
         EXPECT_EQ(journal["damage"].items[0]["line"].num(), 2);
         EXPECT_EQ(journal["damage"].items[0]["offset"].num(), static_cast<long long>(kAdd.size()));
       }},
      {"journal check of a torn journal", {"journal", "check", torn_, "--json"}, 1,
       [](const RunResult& r) {
         const Json& journal = Json::parse(r.out)["journals"].items.at(0);
         EXPECT_EQ(journal["incomplete_last_line"].text, "true");
         EXPECT_EQ(journal["tail_offset"].num(), static_cast<long long>(kAdd.size()));
         EXPECT_EQ(journal["tail_length"].num(), static_cast<long long>(kTorn.size()));
         EXPECT_EQ(journal["repairable"].text, "true");
       }},
      {"journal repair of a damaged journal: refused", {"journal", "repair", bad_, "--json"}, 1,
       [](const RunResult& r) {
         // A refusal must leave the journal unchanged and say so, besides ending with 1.
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "false");
         EXPECT_EQ(j["journals"].items.at(0)["changed"].text, "false");
         EXPECT_NE(j["journals"].items.at(0)["message"].text.find("refusing to repair"), std::string::npos);
       }},
      {"journal repair of a torn journal", {"journal", "repair", torn_, "--json"}, 0,
       [&](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "true");
         const Json& journal = j["journals"].items.at(0);
         EXPECT_EQ(journal["changed"].text, "true");
         EXPECT_EQ(journal["saved_as"].text, tmp_.path() + "/torn/repair-saved.collect_file_0000000001.orig");
         // The repair cuts off exactly the torn tail: the file is again the one complete record,
         // and the former content is kept under the saved_as name.
         EXPECT_EQ(read_file_text(torn_), kAdd);
       }},
      {"journal dump", {"journal", "dump", torn_, "--json"}, 0,
       [](const RunResult& r) {
         // Reads the journal as the repair case left it; with the torn tail still there the
         // expectations would be those of another case.
         std::vector<Json> lines = json_lines(r.out);
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0]["op"].text, "ADD");
         EXPECT_EQ(lines[0]["line"].num(), 1);
         EXPECT_EQ(lines[0]["record"]["path"].text, "/docs/a.txt");
       }},
      {"journal dump of a damaged journal", {"journal", "dump", bad_, "--json"}, 1,
       [](const RunResult& r) { EXPECT_EQ(json_lines(r.out).size(), 1u); }},
      {"journal check of a folder without journals", {"journal", "check", tree_, "--json"}, 0,
       [](const RunResult& r) {
         // Finding no journals counts as a good result, not as a failure or as not found.
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "true");
         EXPECT_EQ(j["journals"].items.size(), 0u);
       }},
      {"journal set-aside: none", {"journal", "set-aside", "--json"}, 0,
       [](const RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"journal resend without a folder", {"journal", "resend"}, 2, nullptr},
      {"journal of an unknown action", {"journal", "mend"}, 2, nullptr},
      {"status", {"status", "--json"}, 0,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["share"].text, "tree");
         EXPECT_EQ(j["subclient"].num(), 101);
         EXPECT_EQ(j["started"].text, "true");
         EXPECT_EQ(j["reader_view"].text, "false");
         EXPECT_EQ(j["query_status"].text, "operational");
         // Counters belong to the run that prints them: the finds of earlier cases and the adds of
         // the first index run are not in them, and the one find is made by status itself.
         EXPECT_EQ(j["counters"]["finds"].num(), 1);
         EXPECT_EQ(j["counters"]["adds"].num(), 0);
         // Checks presence only; the value is not part of this test.
         EXPECT_TRUE(j["counters"].has("generations_set_aside"));
         EXPECT_EQ(j["pending_at_start"]["records"].num(), 0);
         EXPECT_EQ(j["set_aside"].items.size(), 0u);
       }},
      {"status of an unknown share", {"status", "--share", "nosuch"}, 2, nullptr},
      {"server with --server", {"server", "--server", "http://127.0.0.1:1/"}, 2, nullptr},
      {"server on a port out of range", {"server", "--port", "70000"}, 2, nullptr},
  };
  run_cases(cases);
}

// A share that another process records: recording refuses with 4, lookups and status answer from a
// reader view, a repair of its journals is refused.
TEST_F(ExitCodes, a_share_in_use_by_another_process) {
  // Runs before the lock is taken, since it would otherwise be refused itself; it also gives the
  // reader view something to answer with.
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  // Lives in the test body so that it is still held while run_cases runs the whole table.
  iiface_tool::FileLock held;  // what an iiface index or watch of the share holds
  // The lock file is named after the share, which takes its name from the tree's last path
  // component.
  ASSERT_TRUE(held.try_lock(data_ + "/index/tree.lock"));
  const std::vector<Case> cases = {
      {"index", {"index", tree_, "--json"}, 4,
       [](const RunResult& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find("in use by another iiface process"), std::string::npos) << r.err;
       }},
      {"watch", {"watch", tree_, "--json"}, 4, nullptr},
      {"ls from a reader view", {"ls", "/a", "--json"}, 0,
       [](const RunResult& r) {
         // The same listing as without the lock is expected: the index run above had already
         // delivered its entries to the server.
         EXPECT_EQ(paths_of(Json::parse(r.out)), (std::set<std::string>{"/a/big", "/a/empty", "/a/f1", "/a/sub"}));
         EXPECT_NE(r.err.find("answers come from the index server only"), std::string::npos) << r.err;
       }},
      {"status from a reader view", {"status", "--json"}, 0,
       [](const RunResult& r) { EXPECT_EQ(Json::parse(r.out)["reader_view"].text, "true"); }},
      {"repair of the share's journals", {"journal", "repair", "--json"}, 1,
       [](const RunResult& r) {
         Json j = Json::parse(r.out);
         EXPECT_EQ(j["ok"].text, "false");
         ASSERT_GE(j["journals"].items.size(), 1u);
         // The refusal is told for the journal itself and the command ends with 1, not with the 4
         // that index and watch give.
         EXPECT_NE(j["journals"].items[0]["message"].text.find("in use by another iiface process"), std::string::npos);
       }},
  };
  run_cases(cases);
}

// Changes held back by the hook file wait in the journal: status counts them before and after its
// start; once the file is gone, the start delivers them and the flush status says so.
TEST_F(ExitCodes, status_tells_pending_changes_and_their_delivery) {
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  std::ofstream(tree_ + "/late.txt") << "late";
  // Its existence is what holds deliveries back, so an empty file will do. It is made after the
  // first index run, which has to deliver normally.
  std::ofstream(data_ + "/no_flush_hook");
  RunResult held = iiface({"index", tree_, "--no-progress"});
  // The change is recorded but not delivered, and index reports that as a failure.
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_NE(held.err.find("held back by the hook file"), std::string::npos) << held.err;

  RunResult waiting = iiface({"status", "--json"});
  ASSERT_EQ(waiting.exit_code, 0) << waiting.err;
  Json w = Json::parse(waiting.out);
  // The reconcile recorded the new file, and updates of the two directories if listing them moved
  // their access times; the rest of the tree is as the index holds it.
  const long long held_back = w["pending_at_start"]["records"].num();
  EXPECT_GE(held_back, 1);
  EXPECT_LE(held_back, 3);
  // With the hook file in place the start of status delivers nothing, so the counts before and
  // after it agree.
  EXPECT_EQ(w["pending"]["records"].num(), held_back);
  EXPECT_EQ(w["counters"]["flush_successes"].num(), 0);

  ASSERT_EQ(unlink((data_ + "/no_flush_hook").c_str()), 0);
  RunResult delivered = iiface({"status", "--json"});
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  Json d = Json::parse(delivered.out);
  // Taken before the start delivers, so it still shows the old backlog, while the pending count
  // beneath it, taken afterwards, is down to 0.
  EXPECT_EQ(d["pending_at_start"]["records"].num(), held_back);
  EXPECT_EQ(d["pending"]["records"].num(), 0);
  EXPECT_EQ(d["flush_status"].text, "operational");
  EXPECT_GE(d["counters"]["flush_successes"].num(), 1);
  // Asks for the file itself: the delivery has to be visible in the index, not just in the
  // counters.
  RunResult found = iiface({"find", "/late.txt", "--json"});
  EXPECT_EQ(found.exit_code, 0) << found.err;

  // Nothing left to deliver: the object this status starts has made no delivery of its own.
  RunResult text = iiface({"status"});
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("pending when the command started: 0 records in 1 journal\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("flush status: waiting"), std::string::npos) << text.out;
}

// watch --json: the start, one object per change, and the summary, one JSON object a line.
TEST_F(ExitCodes, watch_prints_json_lines) {
  // Records the existing tree first; the watch below is expected to report one add, that of
  // new.txt.
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  // Started directly and not through iiface(), which returns only the result of a finished run;
  // this one has to keep running while the tree changes.
  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--json"});
  // The changes must wait for this line, or they could happen before the watch has begun.
  ASSERT_TRUE(watch.wait_for("\"type\":\"watching\"")) << watch.err();
  std::ofstream(tree_ + "/new.txt") << "new";
  // Waits for the first change to be reported before making the second, so the two are not seen
  // together.
  ASSERT_TRUE(watch.wait_for("/new.txt")) << watch.out();
  ASSERT_EQ(rename((tree_ + "/top.txt").c_str(), (tree_ + "/a/top.txt").c_str()), 0);
  ASSERT_TRUE(watch.wait_for("\"to\":\"/a/top.txt\"")) << watch.out();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  std::vector<Json> lines = json_lines(watch.out());
  // At least the start, the add, the rename and the summary; writing new.txt may add version
  // lines, hence no exact count.
  ASSERT_GE(lines.size(), 4u) << watch.out();
  EXPECT_EQ(lines.front()["type"].text, "watching");
  EXPECT_EQ(lines.front()["share"].text, "tree");
  EXPECT_EQ(lines.front()["root"].text, tree_);
  const Json& summary = lines.back();
  EXPECT_EQ(summary["type"].text, "summary");
  EXPECT_EQ(summary["renames"].num(), 1);
  EXPECT_EQ(summary["root_gone"].text, "false");
  long long adds = 0;
  bool renamed = false;
  // Skips the first and the last line, checked above. With four lines, i takes the values 1 and 2.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const Json& change = lines[i];
    // Creating a file and then writing to it can be reported as an add followed by a version, so
    // both are accepted for the path.
    if (change["type"].text == "add" || change["type"].text == "version") {
      EXPECT_EQ(change["path"].text, "/new.txt");
      // Adds 1 for an add and 0 for a version, as the comparison converts to a number.
      adds += change["type"].text == "add";
    }
    if (change["type"].text == "rename") {
      EXPECT_EQ(change["path"].text, "/top.txt");
      EXPECT_EQ(change["to"].text, "/a/top.txt");
      renamed = true;
    }
  }
  // Needed because the loop by itself would pass if no rename line had been printed.
  EXPECT_TRUE(renamed) << watch.out();
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(summary["adds"].num(), adds);
}

}  // namespace
}  // namespace iiface_test
