#include "collect_handler.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <thread>

#include "host_config.h"
#include "http_client.h"
#include "log_writer.h"
#include "zo_file.h"

namespace {

// The delivery key of a collect file: its length and a 64-bit FNV-1a digest of its bytes. A
// generation sent again is the same file and has the same key, so the index server recognises a
// submission it handles late (after the sender gave up on it and delivered the generation again,
// and maybe later ones) as delivered and leaves it; a server that knows no keys ignores it.
std::string DeliveryKey(const std::string& body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[48];
  snprintf(text, sizeof(text), "%zu-%016llx", body.size(), static_cast<unsigned long long>(h));
  return text;
}

using Clock = std::chrono::steady_clock;

// Ten minutes; applies when the configuration yields no positive number.
constexpr long long kDefaultTransactionWaitMs = 600000;
constexpr int kDefaultPollMs = 500;
constexpr unsigned int kReadChunk = 1u << 20;

// These signatures name the failing or logging function in ZO_HERE and ZO_LOG; helpers such as
// AppendFile and PollOnce report under the public method they serve.
constexpr char kSubmitFn[] =
    "CZoError CTesselCollectHandler::SubmitNewTransaction(App::ProcessingStatus&, EScanJobType, const "
    "std::vector<std::string>&, bool)";
constexpr char kWaitFn[] =
    "CZoError CTesselCollectHandler::WaitForTransaction(App::ProcessingStatus&, bool, "
    "std::shared_ptr<CHandleNewTesselFiles>, std::shared_ptr<CAbortOperationCheck>, int, EScanJobType)";
constexpr char kQueryFn[] =
    "CZoError CTesselCollectHandler::QueryLastTransaction(std::string&, App::ProcessingStatus&, "
    "std::shared_ptr<CAbortOperationCheck>)";
constexpr char kCloseFn[] = "CZoError CTesselCollectHandler::CloseTransaction(const std::string&)";

// The "key=value" lines of a plain-text answer.
std::map<std::string, std::string> ParseFields(const std::string& body) {
  // Each line is split at its first '=', so "reason=a=b" gives key "reason" and value "a=b". A
  // line without '=' is skipped, and of two lines with the same key the later one wins.
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    // The last line may lack its newline; pos then becomes body.size() + 1 below, which ends the
    // loop.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return fields;
}

// Accepts a decimal number that fills the text: "12x" fails because end stops at 'x', and an
// overflow fails through errno, which is why errno is cleared first. value may be overwritten even
// when the result is false.
bool ParseInt(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// A processing status as the index server reports it; false for anything outside the enumeration.
bool ParseStatus(const std::map<std::string, std::string>& fields, App::ProcessingStatus& status) {
  auto it = fields.find("status");
  long long value = 0;
  if (it == fields.end() || !ParseInt(it->second, value)) return false;
  // The range is checked before the cast, so 0 to 4 pass and 5 is refused. status stays untouched
  // on every false return, which the callers rely on.
  if (value < App::ProcessingStatus_UNKNOWN || value > App::ProcessingStatus_FAILED) return false;
  status = static_cast<App::ProcessingStatus>(value);
  return true;
}

// UNKNOWN, QUEUED and RUNNING all keep a wait going.
bool IsFinal(App::ProcessingStatus status) {
  return status == App::ProcessingStatus_COMPLETED || status == App::ProcessingStatus_FAILED;
}

// [host] transaction_wait_ms: the longest wait for one transaction.
long long TransactionWaitMs() {
  long long value = 0;
  if (host_config::GetNumber("host", "transaction_wait_ms", value) && value > 0) return value;
  return kDefaultTransactionWaitMs;
}

// Answer bodies go into error texts; keep them to one short line.
std::string Excerpt(const std::string& body) {
  std::string text = body.substr(0, 200);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Appends the whole file at path to out.
CZoError AppendFile(const std::string& path, std::string& out) {
  // The size is read once, so bytes added to the file later are not sent. On failure out may
  // already hold part of the file; SubmitNewTransaction then drops the whole body.
  CZoFile file;
  CZoError err = file.Open(path.c_str(), O_RDONLY, 0);
  unsigned long long size = 0;
  if (!err.IsError()) err = file.Size(size);
  size_t start = out.size();
  unsigned long long done = 0;
  while (!err.IsError() && done < size) {
    // Bounded by the chunk size, so the cast cannot truncate: a file of 2.5 MiB is read as 1 MiB,
    // 1 MiB and 0.5 MiB.
    unsigned int want = static_cast<unsigned int>(std::min<unsigned long long>(kReadChunk, size - done));
    // The buffer must grow before Read writes into it; the resize after the loop cuts off whatever
    // was not filled.
    out.resize(start + done + want);
    unsigned int got = 0;
    err = file.Read(&out[start + done], want, &got);
    done += got;
    if (!err.IsError() && got < want) break;  // the file shrank meanwhile: send what it holds
  }
  out.resize(start + done);
  if (err.IsError()) return err.Push(ZO_HERE(kSubmitFn), "reading collect file [%s]", path.c_str());
  return CZoError();
}

}  // namespace

// State shared by the public methods. open_trans_id links them: a submit sets it, a finished wait
// or a matching close clears it, and a failed call leaves it as it was.
struct CTesselCollectHandler::Impl {
  unsigned long long job_id = 0;
  unsigned long subclient_id = 0;
  unsigned long client_id = 0;
  std::string base;          // {webserver_url}index/{subclient}/transactions
  int log_level = 2;         // level of the handler's own progress messages
  std::string open_trans_id; // the transaction submitted and not yet reported final; "" for none
  std::string failure_reason;  // the server's reason for the last transaction that failed
  http_client::Handle handle;  // kept across calls for keep-alive

  std::string TransactionUrl(const std::string& id, const char* leaf) const {
    return base + "/" + http_client::Escape(id) + "/" + leaf;
  }

  // One exchange; a transport failure becomes an error carrying the errno of the failure and the
  // handle is renewed so that a broken connection is not reused.
  CZoError Exchange(const char* function, bool post, const std::string& url, const std::string& body,
                    long extra_timeout_ms, http_client::Reply& reply) {
    // Callers build their URL before this check, so with an empty base they hold only a fragment
    // such as "/last"; it is refused here and no request goes out.
    if (base.empty())
      return FXErrorUtil::ErrorErrNo(ZO_HERE(function), EINVAL, "no index server address for subclient [%lu]",
                                     subclient_id);
    reply = post ? http_client::Post(handle.get(), url, body, "application/octet-stream", extra_timeout_ms)
                 : http_client::Get(handle.get(), url, extra_timeout_ms);
    // Success here means just that some HTTP answer came back, whatever its status; each caller
    // must still check reply.status.
    if (reply.Answered()) return CZoError();
    handle.Renew();
    return FXErrorUtil::ErrorErrNo(ZO_HERE(function), reply.TransportErrno(), "%s [%s] failed: %s",
                                   post ? "POST" : "GET", url.c_str(), reply.error.c_str());
  }

  // An answer other than 200: ENOENT for 404 (no such transaction), else EIO.
  static CZoError StatusError(const char* function, const std::string& url, const http_client::Reply& reply) {
    return FXErrorUtil::ErrorErrNo(ZO_HERE(function), reply.status == 404 ? ENOENT : EIO,
                                   "[%s] answered with status [%ld]: %s", url.c_str(), reply.status,
                                   Excerpt(reply.body).c_str());
  }

  // For a 200 answer whose body lacks a required field or carries a status outside the
  // enumeration.
  static CZoError Malformed(const char* function, const std::string& url, const http_client::Reply& reply) {
    return FXErrorUtil::ErrorErrNo(ZO_HERE(function), EIO, "[%s] gave an answer that cannot be read: %s",
                                   url.c_str(), Excerpt(reply.body).c_str());
  }

  // One long poll of the open transaction: the server answers when the transaction ends or after
  // wait_ms. One that answers early with a status that is not final is not asked again before
  // wait_ms, so that it is never polled in a tight loop.
  CZoError PollOnce(long wait_ms, App::ProcessingStatus& status) {
    std::string url = TransactionUrl(open_trans_id, "wait") + "?timeout_ms=" + std::to_string(wait_ms);
    // Taken before the request, so the sleep below counts from its start: with wait_ms 500 and an
    // answer after 120 ms, about 380 ms remain. If the answer took longer than wait_ms, the sleep
    // returns at once.
    Clock::time_point asked = Clock::now();
    http_client::Reply reply;
    CZoError err = Exchange(kWaitFn, false, url, std::string(), wait_ms, reply);
    if (err.IsError()) return err;
    if (reply.status != 200) return StatusError(kWaitFn, url, reply);
    std::map<std::string, std::string> fields = ParseFields(reply.body);
    if (!ParseStatus(fields, status)) return Malformed(kWaitFn, url, reply);
    // Indexing a missing key yields "", so a failure without a reason leaves an empty text.
    if (status == App::ProcessingStatus_FAILED) failure_reason = fields["reason"];
    if (!IsFinal(status)) std::this_thread::sleep_until(asked + std::chrono::milliseconds(wait_ms));
    return CZoError();
  }

  // The 409 answer to a submission while a transaction of the subclient is open.
  CZoError OpenTransactionError(const http_client::Reply& reply) const {
    auto fields = ParseFields(reply.body);
    long long result = 0;
    // A missing or unreadable result falls back to 3021, so callers can still recognise the
    // refusal by its host result. This also overwrites a partial value left by ParseInt.
    if (!ParseInt(fields["result"], result)) result = kRkResultTransactionOpen;
    std::string text = "the transaction [" + fields["trans_id"] + "] of subclient [" +
                       std::to_string(subclient_id) + "] is still open";
    return FXErrorUtil::ErrorRKResult(ZO_HERE(kSubmitFn), static_cast<int>(result), EBUSY, text);
  }
};

CTesselCollectHandler::CTesselCollectHandler(unsigned long long job_id, unsigned long subclient_id,
                                             const std::string& mangled_host_name, const std::string& webserver_url,
                                             const std::string& reserved, RKJobCtrlClient* job_control,
                                             unsigned long client_id, const std::string& machine_name,
                                             const std::string& jobresults_dir)
    : impl_(std::make_unique<Impl>()) {
  impl_->job_id = job_id;
  impl_->subclient_id = subclient_id;
  impl_->client_id = client_id;
  // Without a URL base stays empty, and each later request fails with EINVAL. Otherwise one slash
  // is added if missing, so subclient 7 gives a base ending in "/index/7/transactions".
  if (!webserver_url.empty()) {
    std::string base = webserver_url;
    if (base.back() != '/') base += '/';
    impl_->base = base + "index/" + std::to_string(subclient_id) + "/transactions";
  }
}

// Defined here, where Impl is complete, as unique_ptr needs for deletion. No request is sent, so a
// transaction still open is not closed on the server.
CTesselCollectHandler::~CTesselCollectHandler() = default;

void CTesselCollectHandler::SetLogLevel(int level) { impl_->log_level = level; }

CZoError CTesselCollectHandler::SubmitNewTransaction(App::ProcessingStatus& status, EScanJobType type,
                                                     const std::vector<std::string>& files, bool) {
  Impl& p = *impl_;
  status = App::ProcessingStatus_UNKNOWN;
  if (files.empty()) return FXErrorUtil::ErrorErrNo(ZO_HERE(kSubmitFn), EINVAL, "no collect file to submit");
  std::string body;
  for (const std::string& path : files) {
    CZoError err = AppendFile(path, body);
    if (err.IsError()) return err;
  }
  std::string url = p.base + "?job_type=" + std::to_string(static_cast<int>(type)) + "&delivery=" + DeliveryKey(body);
  http_client::Reply reply;
  CZoError err = p.Exchange(kSubmitFn, true, url, body, 0, reply);
  if (err.IsError()) return err;
  if (reply.status == 409) return p.OpenTransactionError(reply);
  if (reply.status != 200) return Impl::StatusError(kSubmitFn, url, reply);
  auto fields = ParseFields(reply.body);
  if (fields["trans_id"].empty() || !ParseStatus(fields, status)) return Impl::Malformed(kSubmitFn, url, reply);
  p.open_trans_id = fields["trans_id"];
  ZO_LOG(p.log_level, kSubmitFn,
         "COLLECT: submitted [%zu] bytes of [%zu] files for subclient [%lu] job [%llu] as transaction [%s], "
         "status [%d].",
         body.size(), files.size(), p.subclient_id, p.job_id, p.open_trans_id.c_str(), static_cast<int>(status));
  return CZoError();
}

CZoError CTesselCollectHandler::WaitForTransaction(App::ProcessingStatus& status, bool,
                                                   std::shared_ptr<CHandleNewTesselFiles> new_files,
                                                   std::shared_ptr<CAbortOperationCheck> abort_check, int poll_ms,
                                                   EScanJobType type) {
  Impl& p = *impl_;
  status = App::ProcessingStatus_UNKNOWN;
  // Cleared before the first possible return, so a reason from an earlier wait cannot be taken for
  // this one's.
  p.failure_reason.clear();
  if (p.open_trans_id.empty())
    return FXErrorUtil::ErrorErrNo(ZO_HERE(kWaitFn), EINVAL, "no submitted transaction to wait for");
  // A reference to the member, not a copy: the id may be cleared only after its last use, which is
  // the log call below.
  const std::string& id = p.open_trans_id;
  const long long limit_ms = TransactionWaitMs();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  const long poll = poll_ms > 0 ? poll_ms : kDefaultPollMs;
  // status starts as UNKNOWN, so the server is asked even if the submission already reported a
  // final status. The abort check runs between polls, so an abort is noticed only once the current
  // poll has ended.
  while (!IsFinal(status)) {
    if (abort_check && abort_check->ShouldAbort())
      return FXErrorUtil::ErrorErrNo(ZO_HERE(kWaitFn), ECANCELED, "waiting for transaction [%s] aborted",
                                     id.c_str());
    // Rounded down to whole milliseconds, so less than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return FXErrorUtil::ErrorErrNo(ZO_HERE(kWaitFn), ETIMEDOUT,
                                     "transaction [%s] not processed within [%lld] ms (last status [%d])",
                                     id.c_str(), limit_ms, static_cast<int>(status));
    // The last poll is shortened to fit the deadline: with poll 500 and 120 ms left, the server is
    // asked to answer within 120 ms.
    CZoError err = p.PollOnce(static_cast<long>(std::min<long long>(poll, left)), status);
    // This return, like the abort and timeout ones, keeps open_trans_id, so the caller can wait
    // again or close the transaction.
    if (err.IsError()) return err;
  }
  // A transaction that ended as FAILED also returns without error; callers must look at status and
  // can then read LastFailureReason.
  ZO_LOG(p.log_level, kWaitFn, "COLLECT: transaction [%s] ended with status [%d].", id.c_str(),
         static_cast<int>(status));
  // Reporting a final status closes the transaction on the server.
  p.open_trans_id.clear();
  return CZoError();
}

CZoError CTesselCollectHandler::QueryLastTransaction(std::string& trans_id, App::ProcessingStatus& status,
                                                     std::shared_ptr<CAbortOperationCheck> abort_check) {
  Impl& p = *impl_;
  std::string url = p.base + "/last";
  http_client::Reply reply;
  CZoError err = p.Exchange(kQueryFn, false, url, std::string(), 0, reply);
  if (err.IsError()) return err;
  if (reply.status != 200) return Impl::StatusError(kQueryFn, url, reply);
  auto fields = ParseFields(reply.body);
  // Parsed into a local first, so trans_id and status keep the caller's values on every error.
  // open_trans_id is not changed, so an id found here cannot be waited for, only closed.
  App::ProcessingStatus last = App::ProcessingStatus_UNKNOWN;
  if (fields["trans_id"].empty() || !ParseStatus(fields, last)) return Impl::Malformed(kQueryFn, url, reply);
  trans_id = fields["trans_id"];
  status = last;
  ZO_LOG(p.log_level, kQueryFn, "COLLECT: last transaction of subclient [%lu] is [%s], status [%d].",
         p.subclient_id, trans_id.c_str(), static_cast<int>(status));
  return CZoError();
}

CZoError CTesselCollectHandler::CloseTransaction(const std::string& trans_id) {
  Impl& p = *impl_;
  if (trans_id.empty()) return FXErrorUtil::ErrorErrNo(ZO_HERE(kCloseFn), EINVAL, "no transaction id to close");
  std::string url = p.TransactionUrl(trans_id, "close");
  http_client::Reply reply;
  CZoError err = p.Exchange(kCloseFn, true, url, std::string(), 0, reply);
  if (err.IsError()) return err;
  if (reply.status != 200) return Impl::StatusError(kCloseFn, url, reply);
  // Any id may be closed; only when it is this handler's own does a later wait have nothing left
  // to wait for.
  if (trans_id == p.open_trans_id) p.open_trans_id.clear();
  ZO_LOG(p.log_level, kCloseFn, "COLLECT: closed transaction [%s].", trans_id.c_str());
  return CZoError();
}

// Refers to the handler's own string: the next WaitForTransaction changes it, and it ends with the
// handler, so copy it to keep it longer.
const std::string& CTesselCollectHandler::LastFailureReason() const { return impl_->failure_reason; }
