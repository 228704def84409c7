// The reference server's own small files (its default configuration, a host configuration it writes),
// written through the host file layer, so that the fault seam reaches them as it does the library's.
#pragma once

#include <string>

namespace iiface_server {

// Writes text to path whole: written beside it, synced and renamed into place, so that a reader (a
// second server started on the same directory, a library reading its host configuration) never
// sees half a file. "" or the reason, naming the path and the failed call.
std::string write_text_file(const std::string& path, const std::string& text);

}  // namespace iiface_server
