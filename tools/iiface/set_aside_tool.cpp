// Reading the set-aside folders that the library writes.
#include "set_aside_tool.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "journal_scan.h"
#include "json_out.h"
#include "set_aside.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

namespace fs = std::filesystem;

// A folder that does not exist gives an empty list, so a share without set-aside generations needs
// no special case. The sort is needed because directory iteration has no defined order.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // The error-code overloads do not throw; a failure ends the loop and is noticed only here.
  if (ec) die("cannot read " + dir.string() + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// "key=value" lines, as the library writes the reason file.
std::map<std::string, std::string> read_fields(const fs::path& file) {
  // Splits at the first '=', so "reason=a=b" gives the value "a=b". Lines without '=' are passed
  // over, a repeated key keeps its last value, and a file that cannot be opened gives no fields.
  std::map<std::string, std::string> fields;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

}  // namespace

// The problems found here go into the result's problem field instead of ending the run, so one
// damaged generation does not hide the others from a listing.
SetAsideGeneration read_set_aside(const std::string& folder) {
  SetAsideGeneration g;
  const fs::path dir = fs::path(folder).lexically_normal();
  g.folder = dir.string();
  // The share is taken from the path alone: /idx.bkp/docs/set_aside/T-collect_file_3 gives "docs".
  g.share = dir.parent_path().parent_path().filename().string();
  std::error_code ec;
  if (dir.parent_path().filename() != set_aside::kFolderName || !fs::is_directory(dir, ec)) {
    g.problem = "not a set-aside generation (a folder below <share>/set_aside)";
    return g;
  }
  std::map<std::string, std::string> fields = read_fields(dir / set_aside::kReasonName);
  // A missing key reads as empty text, which converts to 0.
  g.refused = std::strtoull(fields["refused"].c_str(), nullptr, 10);
  g.reason = fields["reason"];
  // Reading goes on after this, unlike after a missing journal, so the records can still be
  // counted.
  if (!fs::is_regular_file(dir / set_aside::kCollectFileName, ec)) g.problem = "its collect file (sent_to_index) is missing";
  if (!fs::is_regular_file(dir / set_aside::kJournalName, ec)) {
    g.problem = "its journal is missing";
    return g;
  }
  JournalReport r = scan_journal((dir / set_aside::kJournalName).string(), "", nullptr);
  g.records = r.records;
  if (!r.read_error.empty()) g.problem = "its journal cannot be read: " + r.read_error;
  return g;
}

std::vector<SetAsideGeneration> list_set_aside(const std::string& index_root) {
  std::vector<SetAsideGeneration> out;
  // Trailing slashes must go before the suffix is added: "/var/idx/" has to give "/var/idx.bkp",
  // not "/var/idx/.bkp".
  std::string root = index_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  for (const fs::path& share : entries(root + ".bkp"))
    for (const fs::path& gen : entries(share / set_aside::kFolderName)) out.push_back(read_set_aside(gen.string()));
  return out;
}

// Only builds the path and creates nothing: /idx.bkp/docs/set_aside/G becomes
// /idx.bkp/docs/resent/G.
std::string resent_folder(const SetAsideGeneration& g) {
  const fs::path dir(g.folder);
  return (dir.parent_path().parent_path() / "resent" / dir.filename()).string();
}

std::string set_aside_json(const SetAsideGeneration& g) {
  return JsonFields().text("folder", g.folder).text("share", g.share).unsigned_number("refused", g.refused)
      .text("reason", g.reason).unsigned_number("records", g.records).text("problem", g.problem).str();
}

}  // namespace iiface_tool
