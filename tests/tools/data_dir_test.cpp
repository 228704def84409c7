// Where iiface keeps its data without --data: $XDG_DATA_HOME/iiface when XDG_DATA_HOME is an
// absolute path, else ~/.local/share/iiface (a relative XDG_DATA_HOME is invalid by the XDG base
// directory rules and is ignored, as an empty one is).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "iiface_runner.h"
#include "ref_server.h"
#include "tool_error.h"
#include "workspace.h"

namespace iiface_test {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, xdg_data_home_counts_only_when_absolute) {
  const std::string home_default = "/home/u/.local/share/iiface";
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;  // empty: refused with the usage exit code
  } cases[] = {
      {std::string("/srv/data"), std::string("/home/u"), "/srv/data/iiface"},
      {std::string("relative/data"), std::string("/home/u"), home_default},
      {std::string("./data"), std::string("/home/u"), home_default},
      {std::string("~/data"), std::string("/home/u"), home_default},  // no tilde expansion: relative
      {std::string(""), std::string("/home/u"), home_default},
      {std::nullopt, std::string("/home/u"), home_default},
      {std::string("/srv/data"), std::nullopt, "/srv/data/iiface"},
      {std::string("relative"), std::nullopt, ""},
      {std::nullopt, std::string(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    try {
      EXPECT_EQ(iiface_tool::default_data_dir(), c.expected);
    } catch (const iiface_tool::ToolFailure& e) {
      EXPECT_EQ(c.expected, "") << e.what();
      EXPECT_EQ(e.exit_code(), iiface_tool::kExitUsage);
      EXPECT_NE(std::string(e.what()).find("pass --data DIR"), std::string::npos) << e.what();
    }
  }
}

TEST(DataDir, the_program_keeps_nothing_in_a_relative_xdg_data_home) {
  TempDir tmp;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);  // where a relative XDG_DATA_HOME would have led
  ScopedEnv xdg("XDG_DATA_HOME", std::string("relative-data")), home("HOME", tmp.path() + "/home");
  RunResult r = run_iiface(tmp.path() + "/run", {"journal", "set-aside"});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, tmp.path() + "/home/.local/share/iiface/index.bkp: no set-aside generations\n");
  struct stat st;
  EXPECT_EQ(stat((tmp.path() + "/home/.local/share/iiface/index").c_str(), &st), 0);
  EXPECT_NE(stat((tmp.path() + "/relative-data").c_str(), &st), 0);
}

}  // namespace
}  // namespace iiface_test
