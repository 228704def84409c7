// Times as people type them and as the command prints them.
#pragma once

#include <string>

namespace iiface_tool {

// Nanoseconds since the epoch for a time given as
//   a date: "2026-12-18", "2026-12-18 10:00", "2026-12-18 10:00:00.5", ISO 8601 "2026-12-18T10:00:00Z"
//           or with an offset "+01:00" (local time when no zone is given);
//   relative: "now", "yesterday", "10 minutes ago", "2 hours ago", "3 days ago", "90s ago";
//   "@SECONDS[.FRACTION]" since the epoch.
// False (with why) when the text is none of these.
bool parse_time_text(const std::string& text, long long now_ns, long long& out_ns, std::string& why);

// "2026-12-18 10:00:00" in local time; with show_ns also ".123456789".
std::string format_time_sec(long long seconds);
std::string format_time_ns(long long ns);

long long now_ns();

}  // namespace iiface_tool
