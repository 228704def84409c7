// Generations that the index server refused for their content, several times in a row, are set
// aside: their journal and collect file move to a folder of their own, out of the journals a start
// replays, so that one generation the server will not take never stops a share. Layout (docs/formats.md):
//
//   <save root>/<share dir>/set_aside/<UTC time>-<journal name>/
//       journal         the generation's journal, as recorded
//       sent_to_index   the collect file as it was last sent
//       reason          "refused=N\nreason=TEXT\n": the refusals in a row and the server's last reason
//
// The functions only move files; the interface object decides when, and empties its caches after.
#pragma once

#include <string>

#include "zo_error.h"

namespace set_aside {

// The names of the layout above, for the library that writes it and the tools that read it.
constexpr char kFolderName[] = "set_aside";
constexpr char kJournalName[] = "journal";
constexpr char kCollectFileName[] = "sent_to_index";
constexpr char kReasonName[] = "reason";

// The folder of a share's set-aside generations. save_root is the save directory's root (the index
// root with ".bkp"), share_dir the name of the share's collect directory.
std::string folder_of(const std::string& save_root, const std::string& share_dir);

// Creates the generation's folder below folder and moves the collect file and the journal into it
// (renamed, or copied where a rename cannot: the journal is then still where it was, for the
// caller to retire). On success *kept names the new folder.
CZoError keep(const std::string& folder, const std::string& journal, const std::string& collect_file, int refusals,
              const std::string& reason, std::string* kept);

}  // namespace set_aside
