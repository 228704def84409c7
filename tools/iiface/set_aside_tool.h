// Generations that the library set aside after the index server refused them for their content
// (docs/formats.md): listing them, and offering one to the index server again.
//
// Each lies in <index root>.bkp/<share>/set_aside/<time>-collect_file_N/ with its journal, the collect
// file as it was last sent (sent_to_index) and the server's reason. A generation the server accepts
// on resend moves to the share's resent/ folder beside set_aside/, so it is neither listed nor sent
// twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iiface_tool {

struct SetAsideGeneration {
  std::string folder;
  std::string share;     // the share directory's name
  uint64_t refused = 0;  // refusals in a row before it was set aside
  std::string reason;    // the index server's last reason
  uint64_t records = 0;  // records its journal holds
  std::string problem;   // what is wrong with the folder ("" when whole)
};

// The set-aside generations below index_root's save root, by share then time. Dies when a folder
// that exists cannot be read.
std::vector<SetAsideGeneration> list_set_aside(const std::string& index_root);
// The generation in folder, read as list_set_aside reads it.
SetAsideGeneration read_set_aside(const std::string& folder);
// Where a generation goes once the index server has accepted it again.
std::string resent_folder(const SetAsideGeneration& g);
// {"folder","share","refused","reason","records","problem"}, as the --json listings print it.
std::string set_aside_json(const SetAsideGeneration& g);

}  // namespace iiface_tool
