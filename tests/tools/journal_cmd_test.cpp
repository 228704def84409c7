// iiface journal check / repair on whole, torn and damaged journals (no server involved).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "iiface_runner.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

// Feeds hand-written journals to the journal check, repair and dump commands and compares exit
// codes, messages and file contents. The fixture writes each journal into a directory of its own,
// then runs the command on that path. A table drives check and then repair on the same file, so
// repair sees exactly what check reported on. The records below are joined to build the inputs,
// and the byte offsets expected in messages follow from their lengths, so editing a record means
// recomputing those offsets.
const std::string kAdd =
    "*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<VTMS>1700000000|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|"
    "<FS>42|<MODE>33188|<ERP>/5/docs/a.txt|\n";
const std::string kDel =
    "*??|<DEL>|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|<MODE>33188|<DTIM>1700000500|<ERP>/5/docs/a.txt|\n";

// A file named "a|b\n" below a directory "<d>", with a link target and a custom value to code.
const std::string kCoded =
    "*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<ADDV>1|<VGID>V2|<BAP>O2|<EPG>P1|<FS>1|<LNKT%>%3Ct%3E|"
    "<CPRP%>custom_k:1%3A2|<ERP%>/5/%3Cd%3E/a%7Cb%0A|\n";

struct Case {
  const char* name;
  std::string content;
  int check_exit;
  const char* check_says;   // in check's output
  int repair_exit;
  // Compared only when repair_exit is 0; rows where repair refuses leave it empty and must keep
  // content instead.
  std::string after_repair;  // the journal's content after repair
  bool saves_original;
};

class JournalCommand : public ::testing::Test {
 protected:
  // A fresh directory per call keeps a saved original or a second journal of one case out of the
  // next. The temporary stream is closed at the end of its statement, so the bytes are on file
  // before the path is returned.
  std::string journal(const std::string& content) {
    std::string dir = tmp_.path() + "/c" + std::to_string(n_++);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/collect_file_0000000001";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  RunResult iiface(const std::vector<std::string>& args) {
    return run_iiface(tmp_.path() + "/run" + std::to_string(n_++), args);
  }
  TempDir tmp_;
  // Shared by journal directories and run directories, so no number is used twice within a test.
  int n_ = 0;
};

TEST_F(JournalCommand, check_and_repair_by_kind_of_damage) {
  // 21 bytes with no newline. After kAdd (140 bytes) and kDel (100 bytes) it starts at byte 240,
  // and a second line after kAdd starts at byte 140.
  const std::string torn = "*??|<UPD>|<ADDV>1|<VG";
  // The NUL is appended as a char because a string built from a literal would end at it. It
  // follows 16 bytes, hence line offset 16.
  const std::string nul_line = std::string("*??|<UPD>|<BAP>O") + '\0' + "X|<ERP>/5/a|\n";
  const Case cases[] = {
      {"whole", kAdd + kDel, 0, "2 whole lines, 2 records to replay", 0, kAdd + kDel, false},
      {"empty", "", 0, "0 whole lines, 0 records", 0, "", false},
      {"torn last line", kAdd + kDel + torn, 1, "incomplete last line of 21 bytes at byte 240", 0, kAdd + kDel, true},
      {"only a torn line", torn, 1, "incomplete last line of 21 bytes at byte 0", 0, "", true},
      {"NUL inside a line", kAdd + nul_line + kDel, 1, "damaged: line 2 at byte 140: NUL byte at line offset 16", 1, "", false},
      {"garbage line", kAdd + "hello world\n" + kDel, 1, "damaged: line 2 at byte 140: line does not begin with *??", 1, "", false},
      {"damage and a torn tail", "junk|\n" + kAdd + torn, 1, "damaged: line 1 at byte 0", 1, "", false},
      {"path outside the content root", kAdd + "*??|<ADD>|<BAP>O2|<ERP>/6/x|\n", 1, "damaged: line 2", 1, "", false},
      {"old path outside the content root", kAdd + "*??|<REN>|<BAP>O1|<ERP>/5/b|<OLDP>/6/x|\n", 1,
       "damaged: line 2 at byte 140: journalled path [/6/x] does not lie below the content root [/5].", 1, "", false},
      {"a change that names no item", kAdd + "*??|<UPD>|<ADDV>1|<VGID>V1|<ERP>/5/b|\n", 1,
       "damaged: line 2 at byte 140: the change names no item: it has no object GUID (BAP)", 1, "", false},
      {"an object GUID holding a NUL", kAdd + "*??|<UPD>|<BAP%>O%001|<ERP>/5/b|\n", 1,
       "damaged: line 2 at byte 140: the object GUID holds a NUL byte", 1, "", false},
      {"coded values", kCoded + kAdd, 0, "2 whole lines, 2 records to replay", 0, kCoded + kAdd, false},
      {"a bad escape", kAdd + "*??|<ADD>|<BAP>O2|<ERP%>/5/a%7|\n", 1,
       "damaged: line 2 at byte 140: bad escape in <ERP%> at byte 17", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = journal(c.content);
    RunResult check = iiface({"journal", "check", path});
    EXPECT_EQ(check.exit_code, c.check_exit) << check.out << check.err;
    EXPECT_NE(check.out.find(c.check_says), std::string::npos) << check.out;

    RunResult repair = iiface({"journal", "repair", path});
    EXPECT_EQ(repair.exit_code, c.repair_exit) << repair.out << repair.err;
    // The original is looked for beside the journal, under a name derived from the journal's own.
    std::string saved = path.substr(0, path.rfind('/')) + "/repair-saved.collect_file_0000000001.orig";
    EXPECT_EQ(access(saved.c_str(), F_OK) == 0, c.saves_original);
    if (c.repair_exit != 0) {
      EXPECT_NE(repair.err.find("refusing to repair"), std::string::npos) << repair.err;
      EXPECT_EQ(read_file_text(path), c.content);  // refused: untouched
      continue;
    }
    EXPECT_EQ(read_file_text(path), c.after_repair);
    if (c.saves_original) {
      EXPECT_EQ(read_file_text(saved), c.content);
      // Cutting off the torn tail must leave a journal that check accepts, even when nothing
      // remains.
      EXPECT_EQ(iiface({"journal", "check", path}).exit_code, 0);
    }
  }
}

TEST_F(JournalCommand, a_directory_is_checked_in_replay_order_and_more_than_two_are_reported) {
  std::string first = journal(kAdd);
  std::string dir = first.substr(0, first.rfind('/'));
  std::ofstream(dir + "/collect_file_0000000002") << kDel;
  RunResult two = iiface({"journal", "check", dir});
  EXPECT_EQ(two.exit_code, 0) << two.out;
  // The second journal deletes the object the first one adds, so the order matters.
  EXPECT_LT(two.out.find("collect_file_0000000001"), two.out.find("collect_file_0000000002"));
  std::ofstream(dir + "/collect_file_0000000003") << kAdd;
  RunResult three = iiface({"journal", "check", dir});
  // Each of the three journals is whole by itself; their number alone makes check fail.
  EXPECT_EQ(three.exit_code, 1);
  EXPECT_NE(three.out.find("3 journals; the library starts with at most two"), std::string::npos) << three.out;
}

TEST_F(JournalCommand, dump_prints_each_record) {
  RunResult dump = iiface({"journal", "dump", journal(kAdd + kDel), "--json"});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  std::istringstream lines(dump.out);
  std::string add, del;
  ASSERT_TRUE(std::getline(lines, add) && std::getline(lines, del)) << dump.out;
  Json a = Json::parse(add), d = Json::parse(del);
  EXPECT_EQ(a["op"].text, "ADD");
  // The record holds /5/docs/a.txt; the content root /5 is taken off.
  EXPECT_EQ(a["record"]["path"].text, "/docs/a.txt");
  EXPECT_EQ(a["record"]["size"].num(), 42);
  // Compared as text: this value is above 2^53, so a double could not hold it exactly.
  EXPECT_EQ(a["record"]["vtime"].text, "1700000000123456789");
  EXPECT_EQ(d["op"].text, "DEL");
  // The second record begins right after the first line, at byte 140.
  EXPECT_EQ(d["offset"].num(), static_cast<long long>(kAdd.size()));
  EXPECT_EQ(d["record"]["dtime"].num(), 1700000500);

  // Coded values are shown decoded; the content root is found in a coded path too.
  RunResult coded = iiface({"journal", "dump", journal(kCoded), "--json"});
  ASSERT_EQ(coded.exit_code, 0) << coded.err;
  Json c = Json::parse(coded.out);
  // From /5/%3Cd%3E/a%7Cb%0A the root /5 is dropped and the escapes become <, >, | and a newline.
  EXPECT_EQ(c["record"]["path"].text, "/<d>/a|b\n");
  EXPECT_EQ(c["record"]["link_target"].text, "<t>");
}

}  // namespace
}  // namespace iiface_test
