#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fault_seam.h"
#include "log_writer.h"
#include "management.h"
#include "text_file.h"
#include "zo_file.h"
#include "web_search.h"

namespace iiface_server {

// ---------------------------------------------------------------------------------------------
// Controls

void Controls::fail_transactions(int count, int status) {
  // Count and status are set under one lock, so a submission never pairs a new count with an old
  // status. The next count accepted draws of take_fail_status() return this status; a count of 0
  // switches the control off.
  std::lock_guard<std::mutex> lock(mutex_);
  fail_count_ = count;
  fail_status_ = status;
}
void Controls::refuse_transactions(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_count_ = count;
}
void Controls::delay(int ms, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ms_ = ms;
  delay_count_ = count;
}
void Controls::search_errors(int count, int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  search_error_count_ = count;
  search_error_code_ = code;
  search_error_text_ = text;
}
void Controls::drop(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_count_ = count;
}
void Controls::hold_worker(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = on;
  // Wakes a worker waiting in pass_hold() when the hold is lifted; switching it on affects the
  // worker at its next transaction.
  hold_changed_.notify_all();
}
void Controls::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the counts are cleared. The status, delay, code and text left behind have no effect,
  // since they are read only after a count has been taken.
  fail_count_ = refuse_count_ = delay_count_ = search_error_count_ = drop_count_ = 0;
  hold_ = false;
  hold_changed_.notify_all();
}

// Called by the worker between taking a transaction off the queue and applying it, without
// state_mutex_ held, so that requests are still answered during a hold. Setting worker_held_ and
// notifying lets wait_until_held() see that the worker has really arrived here.
void Controls::pass_hold(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_ || stop) return;
  worker_held_ = true;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [&] { return !hold_ || stop; });
  worker_held_ = false;
  hold_changed_.notify_all();
}
void Controls::wake() {
  std::lock_guard<std::mutex> lock(mutex_);  // a waiter checks the stop flag under it: none misses this
  hold_changed_.notify_all();
}
// True once the worker is waiting in pass_hold(), false if that has not happened within the
// timeout. Switching the hold on is not enough: a transaction must also be submitted for the
// worker to reach it.
bool Controls::wait_until_held(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return worker_held_; });
}

namespace {
// Uses up one unit of a control and tells whether there was one. With a count of 2 the first two
// calls give true and the third gives false, leaving 0. The caller must hold mutex_.
bool take_one(int* count) {
  if (*count <= 0) return false;
  --*count;
  return true;
}
}  // namespace

std::optional<int> Controls::take_fail_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!take_one(&fail_count_)) return std::nullopt;
  return fail_status_;
}
bool Controls::take_refusal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_one(&refuse_count_);
}
int Controls::take_delay_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_one(&delay_count_) ? delay_ms_ : 0;
}
std::optional<std::pair<int, std::string>> Controls::take_search_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!take_one(&search_error_count_)) return std::nullopt;
  return std::make_pair(search_error_code_, search_error_text_);
}
bool Controls::take_drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_one(&drop_count_);
}

// ---------------------------------------------------------------------------------------------
// Helpers of the HTTP side

namespace {

constexpr const char* kText = "text/plain";
constexpr const char* kXml = "application/xml";

// Twenty characters are enough for the largest 64-bit value, 18446744073709551615; a larger number
// of the same length is caught through errno. *out is written only on success.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// A number argument of a request, def when absent; false when present but not a number in range.
bool int_param(const httplib::Request& req, const char* name, int def, int lo, int hi, int* out) {
  if (!req.has_param(name)) {
    *out = def;
    return true;
  }
  std::string text = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be the number: "12x" stops at the x and is refused, as is an empty value,
  // which strtol alone would turn into 0.
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The third form is an IPv4 loopback peer as an IPv6 socket reports it, for example
// ::ffff:127.0.0.1.
bool is_loopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// A failed transaction also says why, on one line, so that the sender can log the server's reason.
std::string status_text(const TransactionInfo& t) {
  std::string text = "trans_id=" + t.id + "\nstatus=" + std::to_string(t.status) + "\n";
  if (t.status == kFailed && !t.failure.empty()) {
    std::string reason = t.failure;
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    text += "reason=" + reason + "\n";
  }
  return text;
}

// As Response::set_content, but the body built for the answer is moved in rather than copied.
void set_body(httplib::Response& res, std::string body, const char* type) {
  res.body = std::move(body);
  auto old = res.headers.equal_range("Content-Type");
  res.headers.erase(old.first, old.second);
  res.set_header("Content-Type", type);
}

// A body that announces its length is read into one buffer of that size, up to this much; a longer
// one grows as it arrives, so that an announced length alone reserves little.
constexpr size_t kBodyReserved = 64 * 1024;

// The start time in milliseconds sets the ids of one run apart from those of another, whose
// sequence numbers may be the same.
std::string make_id_prefix() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DataDirLock

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock; the file stays, so no later holder races an unlink
}

std::string DataDirLock::acquire(const std::string& dir, bool* in_use) {
  *in_use = false;
  const std::string path = path_in(dir);
  // The descriptor is the lock's, so it is opened here, not by the host file layer; the fault seam
  // still reaches it. Close-on-exec: a child the process starts must not keep the directory locked
  // after it exits.
  if (int e = fault_seam::Check(fault_seam::Op::kFileOpen, path))
    return "cannot open the lock file [" + path + "]: " + std::strerror(e);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open the lock file [" + path + "]: " + std::strerror(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    char holder[32] = {};
    ssize_t n = pread(fd, holder, sizeof(holder) - 1, 0);
    std::string pid(holder, n > 0 ? static_cast<size_t>(n) : 0);
    pid.erase(std::find(pid.begin(), pid.end(), '\n'), pid.end());
    ::close(fd);
    if (e != EWOULDBLOCK) return "cannot lock [" + path + "]: " + std::strerror(e);
    *in_use = true;
    return "the data directory [" + dir + "] is in use by another server" +
           (pid.empty() ? std::string() : " (process " + pid + ")") + ": its lock file [" + path + "] is held";
  }
  // The holder's process id, for the message of a server refused later. Results not examined: the
  // lock is held whether or not the id could be written.
  if (ftruncate(fd, 0) == 0) {
    std::string text = std::to_string(getpid()) + "\n";
    ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    (void)written;
  }
  fd_ = fd;
  return "";
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(ServerConfig config, ServerOptions options)
    : config_(std::move(config)), options_(std::move(options)), id_prefix_(make_id_prefix()) {}

std::unique_ptr<Server> Server::Start(ServerConfig config, ServerOptions options, std::string* error,
                                      StartFailure* failure) {
  // Stands for every failure that init() does not name more closely, including a configuration
  // that does not validate.
  StartFailure why = StartFailure::kOther;
  std::string err = config.validate();
  if (err.empty() && options.data_dir.empty()) err = "no data directory given";
  std::unique_ptr<Server> server;
  if (err.empty()) {
    server.reset(new Server(std::move(config), std::move(options)));
    err = server->init(&why);
  }
  if (!err.empty()) {
    *error = err;
    // failure may be null, but error must point to a string.
    if (failure) *failure = why;
    return nullptr;  // the destructor stops whatever init() started
  }
  if (failure) *failure = StartFailure::kNone;
  return server;
}

std::string Server::init(StartFailure* failure) {
  if (CZoError err = CZoDirectory::Create(options_.data_dir.c_str(), false); err.IsError())
    return "cannot create the data directory [" + options_.data_dir + "]: " + err.AsString();
  bool in_use = false;
  std::string locked = lock_.acquire(options_.data_dir, &in_use);
  if (!locked.empty()) {
    if (in_use) *failure = StartFailure::kDataDirInUse;
    return locked;
  }
  std::string log_path = options_.log_file.empty() ? options_.data_dir + "/server.log" : options_.log_file;
  log_ = std::make_unique<CFileLogWriter>(log_path, options_.log_level);
  std::string err;
  const bool shared = Store::is_pg_url(options_.store);
  store_ = Store::Open(shared ? options_.store : options_.data_dir + "/index.db", options_.durable, &err);
  if (!store_) return err;
  book_ = shared ? pg_transaction_book(options_.store, id_prefix_, &err) : memory_transaction_book(id_prefix_);
  if (!book_) return err;
  for (const ShareEntry& s : config_.shares) {
    err = store_->ensure_root(s.subclient_id, sync_folder_path(s.sync_folder));
    if (!err.empty()) return err;
  }
  http_ = std::make_unique<httplib::Server>();
  http_->set_tcp_nodelay(true);
  http_->set_keep_alive_max_count(100000);
  // The bound is kept here, not by cpp-httplib: its own check reads a body that announces a length
  // beyond it whole to throw it away, and does not bound a chunked body at all. A body that announces
  // such a length is answered before any of it is read.
  http_->set_payload_max_length(std::numeric_limits<size_t>::max());
  // SO_REUSEADDR alone: a restart may bind over connections of the previous run that linger in
  // TIME_WAIT, but a port another server listens on is refused. (cpp-httplib's default sets
  // SO_REUSEPORT, which lets a second server listen on the same port and take some connections.)
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));  // result not examined: bind reports
  });
  routes();
  errno = 0;
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.bind_host);
  } else {
    port_ = http_->bind_to_port(options_.bind_host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    int e = errno;  // left by the failed bind (the calls after it do not set errno on success)
    *failure = StartFailure::kCannotListen;
    return "cannot listen on " + options_.bind_host + ":" + std::to_string(options_.port) +
           (e == EADDRINUSE ? ": the port is in use by another process"
                            : e != 0 ? std::string(": ") + std::strerror(e) : std::string());
  }
  worker_thread_ = std::thread([this] { worker(); });
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop() that comes before the listener runs is lost and the listener would never end, so
  // Start() returns only once it runs.
  for (int k = 0; k < 10000 && !http_->is_running(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http_->is_running()) return "the listener on " + base_url() + " did not start";
  log(1, __func__, __LINE__, "listening on " + base_url() + " with data in [" + options_.data_dir + "]");
  return "";
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;  // set under the lock so that no waiter misses it
  }
  state_changed_.notify_all();
  if (book_) book_->stop();
  controls_.wake();  // a worker held by the test control sees stopping_
  if (http_) http_->stop();
  if (listener_.joinable()) listener_.join();
  if (worker_thread_.joinable()) worker_thread_.join();
  if (log_) log(1, __func__, __LINE__, "stopped");
}

// Returns once stopped_ is set, which Stop() does first: the threads may still be finishing at
// that moment.
void Server::Wait() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait(lock, [this] { return stopped_; });
}

std::string Server::base_url() const {
  return "http://" + options_.bind_host + ":" + std::to_string(port_) + "/";
}

void Server::log(int level, const char* function, int line, const std::string& text) {
  // log_ is null until init() has opened it. The text goes through "%s" so that a percent sign in
  // a path or a server reason is not read as a format.
  if (log_ && log_->GetLevel() >= level) log_->WriteLog(level, function, line, 0, 0, "%s", text.c_str());
}

std::string Server::write_host_config(const std::string& path, const std::string& log_file, int log_level,
                                      const std::map<std::string, std::string>& wexa) const {
  std::string err = write_text_file(path, config_.host_config_text(base_url(), log_file, log_level, wexa));
  return err.empty() ? "" : "cannot write the host configuration: " + err;
}

// ---------------------------------------------------------------------------------------------
// Transactions

int Server::submit(uint64_t subclient, std::string body, std::string* id, const std::string& delivery) {
  if (controls_.take_refusal()) {
    metrics_.submission_refused("test_control");
    return 500;
  }
  Submission s{subclient, std::move(body), delivery, controls_.take_fail_status()};
  int rc = book_->submit(std::move(s), id);
  if (rc == 0) {
    metrics_.transaction_submitted();
  } else if (rc == 3021) {
    metrics_.submission_refused("open_transaction");
  } else {
    metrics_.submission_refused("store");
    log(-1, __func__, __LINE__, "submission for subclient " + std::to_string(subclient) + " refused: " + *id);
  }
  return rc;
}

void Server::worker() {
  while (std::optional<Claimed> t = book_->take()) {
    controls_.pass_hold(stopping_);
    if (stopping_) {
      book_->abandon(*t);  // dropped unapplied like those still queued
      return;
    }
    uint64_t lines = 0;
    bool repeated = false;
    auto started = std::chrono::steady_clock::now();
    std::string err = t->forced ? "failed on request of a test control"
                                : store_->apply_collect(t->subclient, t->body, &lines, t->key, &repeated);
    if (!t->forced) metrics_.ingest_took(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    int status = t->forced ? *t->forced : err.empty() ? kCompleted : kFailed;
    metrics_.transaction_ended(status, lines);
    log(err.empty() ? 2 : -1, __func__, __LINE__,
        "transaction " + t->id + " of subclient " + std::to_string(t->subclient) + " (" +
            std::to_string(t->body.size()) + " bytes): status " + std::to_string(status) +
            (repeated ? ", its delivery [" + t->key + "] applied before: not applied again" : "") +
            (err.empty() ? "" : ": " + err));
    book_->finish(*t, status, err);
  }
}

std::optional<TransactionInfo> Server::wait(uint64_t subclient, const std::string& id, int timeout_ms) {
  return book_->wait(subclient, id, timeout_ms);
}

std::optional<TransactionInfo> Server::close(uint64_t subclient, const std::string& id) {
  bool taken_off = false;
  std::optional<TransactionInfo> info = book_->close(subclient, id, &taken_off);
  if (!taken_off) return info;
  metrics_.transaction_ended(kFailed, 0);
  log(1, __func__, __LINE__, "transaction " + id + " of subclient " + std::to_string(subclient) +
                                 " closed while queued: taken off the queue unapplied, status 4");
  return info;
}

std::optional<TransactionInfo> Server::last_transaction(uint64_t subclient) { return book_->last(subclient); }

// ---------------------------------------------------------------------------------------------
// Routes

void Server::routes() {
  // Test controls and scrapes are never delayed or dropped, nor do they use up a control's count.
  auto exempt = [](const httplib::Request& req) { return req.path.rfind("/control/", 0) == 0 || req.path == "/metrics"; };
  // A slow answer: the request is handled at once and its answer waits. (A request handled only after
  // its sender gave up could apply a generation again after a later one, unless the sender gave it a
  // delivery key: the store then recognises the generation as applied and leaves it.)
  http_->set_post_routing_handler([this, exempt](const httplib::Request& req, httplib::Response&) {
    if (exempt(req)) return;
    if (int ms = controls_.take_delay_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  // One handler before routing (cpp-httplib keeps the last one set): the body's announced length
  // first, for every request, then the test control that drops answers.
  http_->set_pre_routing_handler([this, exempt](const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    if (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > options_.max_body_bytes) {
      refuse_long_body(req, res);
      return Handled::Handled;
    }
    if (exempt(req)) return Handled::Unhandled;
    if (!controls_.take_drop()) return Handled::Unhandled;
    // Announce a body and then fail to produce it: the connection is closed mid-answer.
    res.set_content_provider(64, kText, [](size_t, size_t, httplib::DataSink&) { return false; });
    return Handled::Handled;
  });
  // cpp-httplib tries each route's pattern in turn; no two patterns match one path, so the web search,
  // the most frequent request, comes first.
  route_search_and_management();
  route_transactions();
  route_controls();
  route_metrics();
}

void Server::refuse_long_body(const httplib::Request& req, httplib::Response& res) {
  const std::string limit = std::to_string(options_.max_body_bytes);
  log(-1, "request", __LINE__, req.path + ": body longer than the limit of " + limit + " bytes; refused");
  res.status = 413;
  res.set_header("Connection", "close");
  res.set_content("request body longer than " + limit + " bytes\n", kText);
}

// cpp-httplib bounds a body that announces its length, but reads a chunked one whole however long it
// grows: every body is read here instead, counted as its chunks arrive, and refused with 413 as soon
// as it passes the limit, so that no more than the limit is ever held. The rest of a refused body is
// never read: the connection is closed after the answer.
void Server::post_with_body(const std::string& pattern, BodyHandler handler) {
  const size_t limit = options_.max_body_bytes;
  http_->Post(pattern, [this, limit, handler](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read_body) {
    std::string body;
    if (req.has_header("Content-Length"))
      body.reserve(
          std::min({req.get_header_value<uint64_t>("Content-Length"), uint64_t{limit}, uint64_t{kBodyReserved}}));
    bool too_large = false;
    const bool whole = read_body([&](const char* data, size_t length) {
      if (length > limit - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large || res.status == 413) {
      refuse_long_body(req, res);
      return;
    }
    if (!whole) {
      res.status = 400;
      res.set_header("Connection", "close");
      res.set_content("request body could not be read\n", kText);
      return;
    }
    handler(req, body, res);
  });
}

void Server::route_transactions() {
  using httplib::Request;
  using httplib::Response;
  // A subclient of the path, answered 404 when it is not served.
  auto subclient_of = [this](const Request& req, Response& res, uint64_t* sc) {
    if (parse_u64(req.matches[1], sc) && config_.by_subclient(*sc)) return true;
    res.status = 404;
    res.set_content("unknown subclient\n", kText);
    return false;
  };

  post_with_body(R"(/index/(\d+)/transactions)", [=](const Request& req, std::string& body, Response& res) {
    uint64_t sc = 0;
    if (!subclient_of(req, res, &sc)) return;
    std::string id;
    // The delivery key is optional: a sender without one is served as before.
    int rc = submit(sc, std::move(body), &id, req.has_param("delivery") ? req.get_param_value("delivery") : "");
    if (rc == 0) {
      res.set_content("trans_id=" + id + "\nstatus=1\n", kText);
    } else if (rc == 3021) {
      res.status = 409;
      res.set_content("result=3021\ntrans_id=" + id + "\n", kText);
    } else {
      res.status = rc;
      res.set_content("refused\n", kText);
    }
  });

  http_->Get(R"(/index/(\d+)/transactions/last)", [=](const Request& req, Response& res) {
    uint64_t sc = 0;
    if (!subclient_of(req, res, &sc)) return;
    std::optional<TransactionInfo> t = last_transaction(sc);
    if (!t) {
      res.status = 404;
      res.set_content("no transaction\n", kText);
      return;
    }
    res.set_content(status_text(*t), kText);
  });

  http_->Get(R"(/index/(\d+)/transactions/([A-Za-z0-9-]+)/wait)", [=](const Request& req, Response& res) {
    uint64_t sc = 0;
    if (!subclient_of(req, res, &sc)) return;
    int timeout = 0;
    if (!int_param(req, "timeout_ms", 0, 0, options_.max_wait_ms, &timeout)) {
      res.status = 400;
      res.set_content("bad timeout_ms\n", kText);
      return;
    }
    std::optional<TransactionInfo> t = wait(sc, req.matches[2], timeout);
    if (!t) {
      res.status = 404;
      res.set_content("unknown transaction\n", kText);
      return;
    }
    res.set_content(status_text(*t), kText);
  });

  post_with_body(R"(/index/(\d+)/transactions/([A-Za-z0-9-]+)/close)", [=](const Request& req, std::string&, Response& res) {
    uint64_t sc = 0;
    if (!subclient_of(req, res, &sc)) return;
    std::optional<TransactionInfo> t = close(sc, req.matches[2]);
    if (!t) {
      res.status = 404;
      res.set_content("unknown transaction\n", kText);
      return;
    }
    res.set_content("status=" + std::to_string(t->status) + "\n", kText);
  });
}

void Server::route_search_and_management() {
  using httplib::Request;
  using httplib::Response;
  post_with_body("/RKWebService.svc/doWebSearch", [this](const Request&, std::string& body, Response& res) {
    auto started = std::chrono::steady_clock::now();
    auto took = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    if (auto forced = controls_.take_search_error()) {
      res.set_content(search_error_response(forced->first, forced->second), kXml);
      metrics_.search_answered(took(), false);
      return;
    }
    std::string refused;
    set_body(res, run_web_search(config_, *store_, body, &refused), kXml);
    metrics_.search_answered(took(), refused.empty());
    if (!refused.empty()) log(1, "search", __LINE__, "search answered with an error: " + refused);
  });

  post_with_body(R"(/(sp|xml)/(\d+))", [this](const Request& req, std::string& body, Response& res) {
    uint64_t op = 0;
    std::string response;
    bool ok = parse_u64(req.matches[2], &op) && handle_management(config_, req.matches[1], op, body, &response);
    log(ok ? 4 : -1, "management", __LINE__, std::string(req.matches[1]) + "/" + std::string(req.matches[2]) +
                                        (ok ? " answered" : ": " + response));
    if (!ok) res.status = 400;
    res.set_content(response, ok ? kXml : kText);
  });
}

void Server::route_controls() {
  using httplib::Request;
  using httplib::Response;
  post_with_body(R"(/control/([a-z_]+))", [this](const Request& req, std::string&, Response& res) {
    if (!is_loopback(req.remote_addr)) {
      res.status = 403;
      res.set_content("test controls answer loopback peers only\n", kText);
      return;
    }
    std::string name = req.matches[1];
    int count = 0, a = 0;
    bool ok = int_param(req, "count", 1, 0, 1000000, &count);
    if (name == "fail_transactions" && ok && int_param(req, "status", kFailed, 0, 1000, &a)) {
      controls_.fail_transactions(count, a);
    } else if (name == "refuse_transactions" && ok) {
      controls_.refuse_transactions(count);
    } else if (name == "delay" && ok && int_param(req, "ms", 0, 0, 600000, &a)) {
      controls_.delay(a, count);
    } else if (name == "search_errors" && ok && int_param(req, "code", 5, -1000000, 1000000, &a)) {
      controls_.search_errors(count, a, req.has_param("text") ? req.get_param_value("text") : "test error");
    } else if (name == "drop" && ok) {
      controls_.drop(count);
    } else if (name == "hold_worker" && int_param(req, "on", 1, 0, 1, &a)) {
      controls_.hold_worker(a == 1);
    } else if (name == "reset") {
      controls_.reset();
    } else {
      res.status = 400;
      res.set_content("unknown control or bad argument\n", kText);
      return;
    }
    log(1, "control", __LINE__, req.path);
    res.set_content("ok\n", kText);
  });
}

MetricGauges Server::gauges() {
  MetricGauges g;
  g.queue_depth = book_->queue_depth();
  g.open_transactions = book_->open_count();
  g.store_bytes = store_->disk_bytes();
  return g;
}

void Server::route_metrics() {
  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.render(gauges()), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace iiface_server
