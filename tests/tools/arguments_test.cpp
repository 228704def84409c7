// Wrong arguments and missing paths: one clear line on stderr and a nonzero exit, nothing written
// outside the data directory named.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "iiface_runner.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

// Runs the program once per table row and checks exit code and message. In these rows 1 goes with
// a path argument that is missing or not a directory, and 2 with a command line that is refused or
// a share that is not recorded. The "../x" row names an existing directory, so that only the share
// name is left to object to.
TEST(Arguments, wrong_arguments_and_missing_paths_give_their_messages) {
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::ofstream(tmp.path() + "/plain") << "x";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  } cases[] = {
      {{"frobnicate"}, 2, "frobnicate"},
      {{"index"}, 2, "DIR is required"},
      {{"index", tmp.path() + "/nope"}, 1, "/nope: No such file or directory"},
      {{"index", tmp.path() + "/plain"}, 1, "/plain: not a directory"},
      {{"watch", tmp.path() + "/nope"}, 1, "No such file or directory"},
      {{"ls", "/"}, 2, "no share recorded"},
      {{"find"}, 2, "find needs PATH"},
      {{"find", "/a", "--at", "soon"}, 2, "--at \"soon\": expected a date"},
      {{"find", "/../etc"}, 2, "'..' is not allowed"},
      {{"ls", "/", "--share", "nosuch"}, 2, "no share recorded"},
      {{"journal"}, 2, "ACTION is required"},
      {{"journal", "mend"}, 2, "mend"},
      {{"journal", "check", tmp.path() + "/nope"}, 1, "/nope: No such file or directory"},
      {{"index", tmp.path(), "--share", "../x"}, 2, "share name \"../x\" is not usable"},
      {{"server", "--port", "70000"}, 2, "--port"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The global --data option goes ahead of the row's own words, so each run shares one data
    // directory.
    std::vector<std::string> args = {"--data", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The counter gives each run its own output files: run0.out and run0.err, then run1.out and so
    // on.
    RunResult r = run_iiface(tmp.path() + "/run" + std::to_string(n++), args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << joined << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << "-> " << r.err;
    // Exactly one newline means exactly one line of error text; a usage dump after the message
    // would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << "-> " << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("iiface: ", 0), 0u) << r.err;
  }
  // Everything that was written lies in the data directory or is the runner's own output.
  DIR* d = opendir(tmp.path().c_str());
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The names starting with "run" are the output files, and "plain" was made above. Another
    // name, such as one created through "../x", fails the test.
    bool ours = name == "." || name == ".." || name == "data" || name == "plain" || name.rfind("run", 0) == 0;
    EXPECT_TRUE(ours) << name;
  }
  closedir(d);
}

}  // namespace
}  // namespace iiface_test
