// The bound on a request body: a body longer than the server's limit is answered 413 whether it
// announces its length or arrives in chunks, and a chunked one is refused while it arrives, never
// read whole; bodies within the limit are served as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"

namespace server_test {
namespace {

constexpr size_t kLimit = 1u << 20;  // the limit the server under test is started with

// One POST over a plain socket, its body sent in chunks (or with a length) of what make_chunk gives
// until total bytes are sent or the server answers first. What the server answered and how much of
// the body it let in before that.
struct Sent {
  int status = -1;
  uint64_t body_bytes_sent = 0;
};

class RawPost {
 public:
  explicit RawPost(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bound on a send the server never drains, so that a failure shows as a failed check, not a hang.
    timeval guard{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawPost() { close(fd_); }
  bool connected() const { return connected_; }

  // Sends only the head of a POST whose body would be length bytes; the status answered to it.
  int head_only(const std::string& path, uint64_t length) {
    timeval guard{10, 0};  // a server that waits for the body answers nothing: a failed check, not a hang
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    return send_all(head) ? read_status() : -1;
  }

  Sent post(const std::string& path, uint64_t total, bool chunked) {
    Sent sent;
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                       (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + std::to_string(total) + "\r\n") +
                       "\r\n";
    if (!send_all(head)) return sent;
    const std::string piece(64 * 1024, 'x');
    char size_line[32];
    snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
    while (sent.body_bytes_sent < total && !answered()) {
      bool ok = chunked ? send_all(size_line) && send_all(piece) && send_all("\r\n") : send_all(piece);
      if (!ok) break;  // the server closed the connection: it has stopped reading
      sent.body_bytes_sent += piece.size();
    }
    if (chunked && sent.body_bytes_sent >= total) send_all("0\r\n\r\n");
    sent.status = read_status();
    return sent;
  }

 private:
  bool send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool answered() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  int read_status() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof(buf) - 1, 0);
    if (n < 12) return -1;
    buf[n] = '\0';
    return atoi(buf + 9);  // "HTTP/1.1 413 ..."
  }

  int fd_ = -1;
  bool connected_ = false;
};

class RequestBodyTest : public ::testing::Test {
 protected:
  RequestBodyTest() : ref_({iiface_test::ShareConfig{}}, iiface_test::RefServerSettings{kLimit, false}) {}
  std::string submit_path() const { return "/index/12/transactions?job_type=28"; }
  iiface_test::RefServer ref_;
};

TEST_F(RequestBodyTest, BodiesLongerThanTheLimitAreRefusedWith413AndNotReadWhole) {
  struct Case {
    const char* what;
    std::string path;
    bool chunked;
  };
  const Case cases[] = {
      {"chunked submission", submit_path(), true},
      {"submission with a length", submit_path(), false},
      {"chunked search", "/RKWebService.svc/doWebSearch", true},
      {"chunked management request", "/sp/1", true},
      {"chunked test control", "/control/reset", true},
  };
  // Far more than the limit and than what the socket buffers between client and server can hold.
  constexpr uint64_t kTotal = 512ull << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPost post(ref_.port());
    ASSERT_TRUE(post.connected());
    Sent sent = post.post(c.path, kTotal, c.chunked);
    EXPECT_EQ(413, sent.status);
    // The server stopped reading near the limit: the rest of the body was never taken in.
    EXPECT_LT(sent.body_bytes_sent, kTotal / 8);
  }
  EXPECT_EQ(1u, ref_.server().items(12).size()) << "the share's root alone: no refused submission was applied";
}

TEST_F(RequestBodyTest, AnAnnouncedLengthOverTheLimitIsRefusedBeforeAnyOfTheBodyIsSent) {
  for (const std::string& path : {submit_path(), std::string("/RKWebService.svc/doWebSearch"), std::string("/control/reset")}) {
    SCOPED_TRACE(path);
    RawPost post(ref_.port());
    ASSERT_TRUE(post.connected());
    EXPECT_EQ(413, post.head_only(path, kLimit + 1));
  }
}

TEST_F(RequestBodyTest, ChunkedBodyWithinTheLimitIsServed) {
  RawPost post(ref_.port());
  ASSERT_TRUE(post.connected());
  // A control's body is not read beyond its bound, and a body just under the limit is let through.
  Sent sent = post.post("/control/reset", kLimit - 64 * 1024, true);
  EXPECT_EQ(200, sent.status);
  EXPECT_EQ(kLimit - 64 * 1024, sent.body_bytes_sent);
}

}  // namespace
}  // namespace server_test
