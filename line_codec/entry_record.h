// The entry line of one index_iface_props: which tags a record is written with, in which order, and
// how a line is read back into a record. The journal form carries the path as content root + path
// (and, for a change that is not an add, its version time, and the old path of a rename or move);
// the collect form, which the index server reads, carries the leaf name instead.
//
// Writer and reader are each other's inverse for every field a form carries: any bytes in any text
// (the library refuses NUL before recording), empty values, the share root "/" (journalled as the
// content root alone).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "index_iface.h"

namespace line_codec {

// Room enough for the line write_entry_line() writes for these arguments.
size_t entry_line_bound(const index_iface_props& p, const std::string& sync_folder, const std::string* old_path);

// Writes the line of p for op at out (room: entry_line_bound), newline included; its length.
// to_journal selects the journal form over the collect form; old_path, when given and not empty, is
// carried by the journal form as its last tag. *any_coded, when given, tells whether a value had to be
// coded: when not, no text of p written holds a NUL (the journal form writes every text p holds).
size_t write_entry_line(char* out, index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                        const std::string& sync_folder, const std::string* old_path, bool* any_coded = nullptr);

// Reads one line (without its newline) into out, which should start at its defaults. A journalled
// path (and old path) must be sync_folder followed by "/..." or by nothing (the share root "/"): any
// other would replay a wrong path. Unknown tags are skipped, so that journals of later versions
// stay readable; numbers read as the C formats read them. old_path, when given, receives the old path
// that a journalled rename or move carries ("" when none). False with *error telling why (the line's
// grammar, a bad escape, a custom property that cannot be read, a path of another content root).
bool read_entry_line(std::string_view line, const std::string& sync_folder, index_iface_props& out,
                     std::string* old_path, std::string* error);

}  // namespace line_codec
