// Host error object: a signed status code with shared details and a trace of code locations.
//
// Codes: 0 is success; a negative code is an error. An error built from an errno carries the errno
// (GetErrNo returns it); an error built from a host result code (for example 3021, "a transaction is
// still open") carries that result (IsRKResult tests it) and errno EIO unless given otherwise.
// Copies share their details, as the host's error objects do: pushing onto a copy is seen by all.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct FXCodeLocation {
  FXCodeLocation(const char* file, const char* function, int line)
      : file(file ? file : ""), function(function ? function : ""), line(line) {}
  const char* file;
  const char* function;
  int line;
};

enum EErrorOutputFormat {
  kErrorFormatPlain = 0,   // the message text only
  kErrorFormatOneLine = 1, // text with errno and result code
  kErrorFormatTrace = 2,   // text, codes and every pushed location, one per line
};

class CZoError {
 public:
  CZoError();  // success
  static CZoError Success() { return CZoError(); }

  bool IsError() const { return code_ < 0; }
  int Code() const { return code_; }

  // Adds a location (and optionally a printf-formatted text) to the trace. Returns *this.
  CZoError& Push(const FXCodeLocation& where);
  CZoError& Push(const FXCodeLocation& where, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  std::string AsString() const;
  std::string AsString(EErrorOutputFormat format) const;

  // Internal: used by FXErrorUtil and the host services to build errors.
  struct Details {
    int err_no = 0;
    int rk_result = 0;
    std::string text;
    std::vector<std::string> trace;
  };
  CZoError(int code, std::shared_ptr<Details> details) : code_(code), details_(std::move(details)) {}
  const Details* details() const { return details_.get(); }

 private:
  int code_;
  std::shared_ptr<Details> details_;
};

namespace FXErrorUtil {
// An error that carries errnum (positive errno value). The text defaults to strerror(errnum).
CZoError ErrorErrNo(const FXCodeLocation& where, int errnum);
CZoError ErrorErrNo(const FXCodeLocation& where, int errnum, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An error that carries a host result code (and errnum as its errno).
CZoError ErrorRKResult(const FXCodeLocation& where, int rk_result, int errnum, const std::string& text);
// The errno an error carries; 0 for success.
int GetErrNo(const CZoError& err);
bool IsRKResult(const CZoError& err, int code);
}  // namespace FXErrorUtil

// Location of the calling line, for Push and ErrorErrNo.
#define ZO_HERE(function) FXCodeLocation(__FILE__, function, __LINE__)
