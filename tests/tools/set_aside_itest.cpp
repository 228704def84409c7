// A generation the index server refuses again and again: set aside by the library when a command
// starts it, listed by `iiface journal set-aside`, and delivered by `iiface journal resend`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "http_client.h"
#include "iiface_runner.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

class SetAsideTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
    std::ofstream(tree_ + "/kept.txt") << "k";
  }
  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(tmp_.path() + "/run" + std::to_string(runs_++), all);
  }
  // The server's test control, on the server that `iiface server` runs for the data directory.
  void control(const std::string& what) {
    http_client::Reply r = post_server_control(data_, what);
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
  }
  TempDir tmp_;
  std::string tree_, data_;
  int runs_ = 0;
};

TEST_F(SetAsideTool, a_refused_generation_is_set_aside_listed_and_resent) {
  ASSERT_EQ(iiface({"index", tree_}).exit_code, 0);  // registers the share before the server starts
  LiveIiface server(tmp_.path() + "/server", {"--data", data_, "server", "--port", "0"});
  ASSERT_TRUE(server.wait_for("listening at")) << server.err();

  // Every transaction is refused: the generation is set aside by the recording process (when its
  // flush thread and final flush met three refusals) or at the latest by the next start.
  control("fail_transactions?count=1000&status=4");
  std::ofstream(tree_ + "/refused.txt") << "r";
  RunResult first = iiface({"index", tree_});
  EXPECT_NE(first.exit_code, 0) << first.out;
  RunResult ls = iiface({"ls", "/"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out.find("/refused.txt"), std::string::npos) << ls.out;
  EXPECT_NE((first.err + ls.err).find("set aside"), std::string::npos) << first.err << ls.err;
  control("reset");

  RunResult list = iiface({"journal", "set-aside", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  Json gen = Json::parse(list.out.substr(0, list.out.find('\n')));
  EXPECT_EQ(gen["share"].text, "tree");
  EXPECT_EQ(gen["refused"].num(), 3);
  EXPECT_EQ(gen["reason"].text, "failed on request of a test control");
  EXPECT_GE(gen["records"].num(), 1);
  EXPECT_EQ(gen["problem"].text, "");
  EXPECT_EQ(list.out.find('\n'), list.out.size() - 1) << "one generation: " << list.out;
  // status lists the share's set-aside generations too.
  RunResult status = iiface({"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  Json shown = Json::parse(status.out);
  ASSERT_EQ(shown["set_aside"].items.size(), 1u) << status.out;
  EXPECT_EQ(shown["set_aside"].items[0]["folder"].text, gen["folder"].text);
  EXPECT_EQ(shown["set_aside"].items[0]["refused"].num(), 3);
  EXPECT_EQ(shown["set_aside"].items[0]["records"].num(), gen["records"].num());

  RunResult resend = iiface({"journal", "resend", gen["folder"].text, "--json"});
  ASSERT_EQ(resend.exit_code, 0) << resend.err;
  Json sent = Json::parse(resend.out);
  EXPECT_EQ(sent["folder"].text, gen["folder"].text);
  EXPECT_EQ(sent["share"].text, "tree");
  EXPECT_EQ(sent["records"].num(), gen["records"].num());
  EXPECT_EQ(sent["accepted"].text, "true");
  struct stat moved;
  EXPECT_EQ(stat(sent["moved_to"].text.c_str(), &moved), 0) << sent["moved_to"].text;
  EXPECT_NE(stat(gen["folder"].text.c_str(), &moved), 0);
  EXPECT_NE(iiface({"ls", "/"}).out.find("/refused.txt"), std::string::npos);
  RunResult after = iiface({"journal", "set-aside"});
  EXPECT_NE(after.out.find("no set-aside generations"), std::string::npos) << after.out;
  EXPECT_EQ(Json::parse(iiface({"status", "--json"}).out)["set_aside"].items.size(), 0u);
  RunResult twice = iiface({"journal", "resend", gen["folder"].text});
  EXPECT_NE(twice.exit_code, 0);  // moved to resent/: never sent twice
}

TEST_F(SetAsideTool, resend_refuses_what_is_not_a_set_aside_generation) {
  RunResult r = iiface({"journal", "resend", tree_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("not a set-aside generation"), std::string::npos) << r.err;
  EXPECT_EQ(iiface({"journal", "resend"}).exit_code, 2);
}

}  // namespace
}  // namespace iiface_test
