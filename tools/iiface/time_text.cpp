/*
 * Converts between the times people type and nanoseconds since the epoch. The typed text is
 * lowercased and trimmed first, so the patterns need to know only small letters. It is then tried
 * as a fixed word, a relative time, an epoch value and a date, in that order, and the first form
 * that matches decides the result. Output goes the other way, through local time.
 */
#include "time_text.h"

#include <time.h>

#include <cctype>
#include <cstring>
#include <map>
#include <regex>

namespace iiface_tool {
namespace {

constexpr long long kNsPerSec = 1000000000LL;

std::string normalised(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t b = out.find_first_not_of(" \t");
  size_t e = out.find_last_not_of(" \t");
  // Text of blanks alone becomes empty; it then matches none of the forms and is refused with the
  // general message.
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Seconds per unit of a relative time ("minutes", "min", "m", ...).
bool unit_seconds(const std::string& unit, long long& seconds) {
  // Units of fixed length only: a unit not listed, such as "months", makes the whole text
  // unrecognised.
  static const std::map<std::string, long long> units = {
      {"s", 1},         {"sec", 1},        {"secs", 1},      {"second", 1},   {"seconds", 1},
      {"m", 60},        {"min", 60},       {"mins", 60},     {"minute", 60},  {"minutes", 60},
      {"h", 3600},      {"hour", 3600},    {"hours", 3600},  {"d", 86400},    {"day", 86400},
      {"days", 86400},  {"w", 604800},     {"week", 604800}, {"weeks", 604800}};
  auto it = units.find(unit);
  if (it == units.end()) return false;
  seconds = it->second;
  return true;
}

// Pads on the right to nine digits, so "5" becomes 500000000 (half a second), not 5 ns.
long long fraction_ns(const std::string& digits) {
  std::string padded = (digits + "000000000").substr(0, 9);
  return std::stoll(padded);
}

bool parse_relative(const std::string& t, long long now, long long& out) {
  static const std::regex re(R"(^(\d{1,9})(?:\.(\d{1,9}))?\s*([a-z]+)\s+ago$)");
  std::smatch m;
  if (!std::regex_match(t, m, re)) return false;
  long long unit = 0;
  if (!unit_seconds(m[3].str(), unit)) return false;
  long long ns = std::stoll(m[1].str()) * unit * kNsPerSec;
  // The fraction is of the unit, not of a second: "1.5 hours ago" is 3600 s plus 0.5 * 3600 s,
  // 5400 s before now.
  if (m[2].matched) ns += fraction_ns(m[2].str()) * unit;
  out = now - ns;
  return true;
}

bool parse_epoch(const std::string& t, long long& out) {
  static const std::regex re(R"(^@(\d{1,12})(?:\.(\d{1,9}))?$)");
  std::smatch m;
  if (!std::regex_match(t, m, re)) return false;
  out = std::stoll(m[1].str()) * kNsPerSec + (m[2].matched ? fraction_ns(m[2].str()) : 0);
  return true;
}

// Zone suffix "z", "+01:00", "-0130" as seconds east of UTC.
long long zone_offset(const std::string& zone) {
  if (zone == "z") return 0;
  int sign = zone[0] == '-' ? -1 : 1;
  std::string digits;
  for (char c : zone.substr(1))
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  // The caller subtracts this: 10:00 at "+01:00" gives 3600, hence 09:00 UTC; "-0130" gives -5400.
  return sign * (std::stoll(digits.substr(0, 2)) * 3600 + std::stoll(digits.substr(2, 2)) * 60);
}

// True means only that the text has the shape of a date; the caller must look at why to learn
// whether out was set.
bool parse_date(const std::string& t, long long& out, std::string& why) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[ t](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\s*(z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(t, m, re)) return false;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = m[4].matched ? std::stoi(m[4].str()) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5].str()) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6].str()) : 0;
  // Leaves it to mktime to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // Copied before the conversion, which normalises tm in place; the comparison below needs the
  // fields as typed.
  struct tm wanted = tm;
  time_t secs = m[8].matched ? timegm(&tm) - zone_offset(m[8].str()) : mktime(&tm);
  // mktime and timegm roll an impossible date over (February 30 becomes March 2): refuse it instead.
  if (secs == static_cast<time_t>(-1) || tm.tm_mday != wanted.tm_mday || tm.tm_mon != wanted.tm_mon ||
      tm.tm_hour != wanted.tm_hour || tm.tm_min != wanted.tm_min || tm.tm_sec != wanted.tm_sec) {
    why = "no such date or time of day";
    return true;  // recognised as a date, but invalid: out is left alone and why is set
  }
  out = static_cast<long long>(secs) * kNsPerSec + (m[7].matched ? fraction_ns(m[7].str()) : 0);
  return true;
}

}  // namespace

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

bool parse_time_text(const std::string& text, long long now, long long& out_ns, std::string& why) {
  std::string t = normalised(text);
  // Must be empty before parse_date runs, since its emptiness afterwards is what marks a valid
  // date.
  why.clear();
  if (t == "now") {
    out_ns = now;
    return true;
  }
  if (t == "yesterday") {
    // Exactly 24 hours back, not the start of the previous day.
    out_ns = now - 86400 * kNsPerSec;
    return true;
  }
  if (parse_relative(t, now, out_ns) || parse_epoch(t, out_ns)) return true;
  if (parse_date(t, out_ns, why)) return why.empty();
  why = "expected a date (\"2026-12-18 10:00:00\", ISO 8601) or a relative time (\"10 minutes ago\")";
  return false;
}

std::string format_time_sec(long long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // A time that cannot be broken down into calendar fields is shown as the plain number of
  // seconds.
  if (!localtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string format_time_ns(long long ns) {
  long long sec = ns / kNsPerSec;
  long long frac = ns % kNsPerSec;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 with fraction .999999999.
  if (frac < 0) {
    frac += kNsPerSec;
    --sec;
  }
  char buf[16];
  snprintf(buf, sizeof buf, ".%09lld", frac);
  return format_time_sec(sec) + buf;
}

}  // namespace iiface_tool
