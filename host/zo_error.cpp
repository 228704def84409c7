#include "zo_error.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "text_util.h"

namespace {

// strerror_r in its GNU form: thread-safe, and the returned pointer may or may not be buf.
std::string ErrnoText(int errnum) {
  char buf[128];
  return strerror_r(errnum, buf, sizeof buf);
}

std::string LocationText(const FXCodeLocation& where) {
  return FXString::Format("%s:%s:%d", where.file, where.function, where.line);
}

// An error with errno 0 would turn into a result of 0, i.e. success, at the callers that return
// GetErrNo: such an error is reported as EIO instead.
int UsableErrNo(int errnum) { return errnum > 0 ? errnum : EIO; }

CZoError MakeError(const FXCodeLocation& where, int code, int errnum, int rk_result, std::string text) {
  auto details = std::make_shared<CZoError::Details>();
  details->err_no = errnum;
  details->rk_result = rk_result;
  details->text = std::move(text);
  details->trace.push_back(LocationText(where));
  return CZoError(code, std::move(details));
}

}  // namespace

CZoError::CZoError() : code_(0) {}

// A success object has no trace to extend; pushing onto it is a no-op so that callers may push
// unconditionally on every return path.
CZoError& CZoError::Push(const FXCodeLocation& where) {
  if (details_) details_->trace.push_back(LocationText(where));
  return *this;
}

CZoError& CZoError::Push(const FXCodeLocation& where, const char* format, ...) {
  if (!details_) return *this;
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  details_->trace.push_back(LocationText(where) + " " + text);
  return *this;
}

std::string CZoError::AsString() const { return AsString(kErrorFormatOneLine); }

std::string CZoError::AsString(EErrorOutputFormat format) const {
  if (!details_) return IsError() ? FXString::Format("Error %d", code_) : "Success";
  std::string out = details_->text;
  if (format == kErrorFormatPlain) return out;
  if (details_->err_no) out += FXString::Format(" (errno %d)", details_->err_no);
  if (details_->rk_result) out += FXString::Format(" (result %d)", details_->rk_result);
  if (format == kErrorFormatTrace) {
    for (const std::string& line : details_->trace) out += "\n  at " + line;
  }
  return out;
}

namespace FXErrorUtil {

CZoError ErrorErrNo(const FXCodeLocation& where, int errnum) {
  errnum = UsableErrNo(errnum);
  return MakeError(where, -errnum, errnum, 0, ErrnoText(errnum));
}

CZoError ErrorErrNo(const FXCodeLocation& where, int errnum, const char* format, ...) {
  errnum = UsableErrNo(errnum);
  va_list args;
  va_start(args, format);
  std::string text = FXString::FormatV(format, args);
  va_end(args);
  return MakeError(where, -errnum, errnum, 0, text + ": " + ErrnoText(errnum));
}

CZoError ErrorRKResult(const FXCodeLocation& where, int rk_result, int errnum, const std::string& text) {
  errnum = UsableErrNo(errnum);
  int code = rk_result > 0 ? -rk_result : (rk_result < 0 ? rk_result : -errnum);
  return MakeError(where, code, errnum, rk_result, text);
}

int GetErrNo(const CZoError& err) {
  if (!err.IsError()) return 0;
  const CZoError::Details* d = err.details();
  return d ? UsableErrNo(d->err_no) : EIO;
}

bool IsRKResult(const CZoError& err, int code) {
  const CZoError::Details* d = err.details();
  return err.IsError() && d && d->rk_result == code;
}

}  // namespace FXErrorUtil
