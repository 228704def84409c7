// The management channels against a loopback management server: answers, HTTP errors, no server.
#include <errno.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fault_seam.h"
#include "mgmt_channel.h"
#include "net_fixtures.h"

namespace {

// Each test sends an operation number and a body through both channels, then checks the return
// value together with the strings passed by reference. The fixture starts the server before it
// writes the configuration, because the management URL contains a port that is known only after
// Start. The echoed kind, number and body show which channel reached the server and with what
// request. A test can swap the configuration to take the server out of reach.
constexpr unsigned long kFailingOperation = 500;

class MgmtChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers "<kind>/<operation>:<request>"; the failing operation answers 500 with a reason.
    http_.server().Post(R"(/mgmt/(sp|xml)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[2] == std::to_string(kFailingOperation)) {
        res.status = 500;
        res.set_content("operation broken", "text/plain");
        return;
      }
      res.set_content(req.matches[1].str() + "/" + req.matches[2].str() + ":" + req.body, "text/xml");
    });
    http_.Start();
    use_management_url(http_.base_url() + "mgmt/");
  }
  // Runs even when an assertion has ended the test early, so an armed fault can't leak into the
  // next test.
  void TearDown() override { fault_seam::Disarm(); }

  void use_management_url(const std::string& url) {
    // The old configuration must go first: its destructor unsets the environment variable and
    // reloads, which would undo a new one built before it.
    config_.reset();
    config_ = std::make_unique<host_test::HostConfigFile>(url.empty() ? "" : "management_url = " + url + "\n");
  }
  static int execute_sp(unsigned long op, const std::string& request, std::string& response) {
    return App_ExecuteSP().executeStoredProcedure(op, request, response, nullptr);
  }
  static int handle_xml(unsigned long op, std::string& xml, std::string& error) {
    return XMLHandler().handleXMLReq(1, op, xml, error, std::string(), 0);
  }

  host_test::LoopbackHttp http_;
  // Declared after http_ and so destroyed before it: the configuration is withdrawn while the
  // server it names still runs.
  std::unique_ptr<host_test::HostConfigFile> config_;
};

TEST_F(MgmtChannelTest, StoredProcedureAnswerAndFailure) {
  std::string response;
  EXPECT_EQ(execute_sp(223303891, "<msg/>", response), 0);
  EXPECT_EQ(response, "sp/223303891:<msg/>");

  response = "untouched";
  // The HTTP status becomes the return value, and the body "operation broken" is not copied into
  // response.
  EXPECT_EQ(execute_sp(kFailingOperation, "<msg/>", response), 500);
  EXPECT_EQ(response, "untouched");
}

TEST_F(MgmtChannelTest, XmlHandlerReplacesTheRequestOrGivesTheErrorText) {
  std::string xml = "<req/>", error;
  EXPECT_EQ(handle_xml(516377915, xml, error), 0);
  EXPECT_EQ(xml, "xml/516377915:<req/>");
  EXPECT_EQ(error, "");

  xml = "<req/>";
  EXPECT_EQ(handle_xml(kFailingOperation, xml, error), 500);
  EXPECT_EQ(xml, "<req/>");
  EXPECT_EQ(error, "operation broken");
}

TEST_F(MgmtChannelTest, NoAnswerIsMinusOne) {
  struct Case {
    const char* what;
    std::string url;
    bool arm_fault;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(host_test::ClosedPort()) + "/", false},
      {"no address configured", "", false},
      {"injected failure", http_.base_url() + "mgmt/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_management_url(c.url);
    if (c.arm_fault) fault_seam::ArmError(fault_seam::Op::kHttp, 1, ECONNREFUSED, "/mgmt/", 2);
    std::string response = "untouched", xml = "<req/>", error;
    EXPECT_EQ(execute_sp(509216237, "<msg/>", response), -1);
    EXPECT_EQ(response, "untouched");
    EXPECT_EQ(handle_xml(516377915, xml, error), -1);
    EXPECT_EQ(xml, "<req/>");
    EXPECT_NE(error, "");
    if (c.arm_fault) {
      // One failure for each channel call, which ties both -1 results to the injected error
      // although the server is up.
      EXPECT_EQ(fault_seam::FiredCount(), 2);
    }
  }
}

}  // namespace
