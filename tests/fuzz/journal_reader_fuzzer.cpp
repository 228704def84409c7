// libFuzzer target for the journal reader. The input, after a first byte that picks the content root,
// is a journal. Whatever it holds must be read or refused without a crash or a sanitizer report, by
// the line reader (the codec's and the library's, which must agree) and by the whole-journal reader
// of the journal tool. Every line that reads must be canonical after one rewrite: written again by
// the writer and read again, it gives back what the journal form carries of its record, and the
// rewritten line is written again byte for byte.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal_scan.h"
#include "line_checks.h"
#include "record_views.h"

namespace {

using namespace fuzz_checks;

const char* const kSyncFolders[] = {"/5", "/", "/1234567", "/s|<x>%"};

void check_line(std::string_view line, const std::string& sync_folder) {
  index_iface_props first;
  std::string first_old;
  if (!read_journal_line(line, sync_folder, first, first_old)) return;
  const index_iface_props::ops op = first.idx_ops;
  const std::string again = written_line(op, first, true, sync_folder, &first_old);
  index_iface_props second;
  std::string second_old;
  const std::string_view again_line(again.data(), again.size() - 1);
  require(read_journal_line(again_line, sync_folder, second, second_old), "a rewritten line does not read", again);
  require_same(props_text(second), props_text(journal_view(op, first)), "a rewritten line reads to another record");
  require_same(second_old, first_old, "a rewritten line reads to another old path");
  require_same(written_line(op, second, true, sync_folder, &second_old), again, "a rewritten line is not canonical");
}

// The journal tool's reader over the same bytes, from a file in memory: its count of lines, its torn
// tail and its records must be those of the journal's own lines.
void check_scan(std::string_view journal, const std::string& sync_folder) {
  const int fd = memfd_create("journal", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  for (size_t done = 0; done < journal.size();) {
    const ssize_t n = write(fd, journal.data() + done, journal.size() - done);
    require(n > 0, "writing the journal into memory failed");
    done += static_cast<size_t>(n);
  }
  struct seen {
    uint64_t line, offset;
    std::string record;
  };
  std::vector<seen> records;
  const iiface_tool::JournalReport rep =
      iiface_tool::scan_journal("/proc/self/fd/" + std::to_string(fd), sync_folder,
                                [&](uint64_t line, uint64_t offset, const index_iface_props& record) {
                                  records.push_back({line, offset, props_text(record)});
                                });
  close(fd);
  require(rep.read_error.empty(), "the scan could not read the journal", rep.read_error);
  require(rep.size == journal.size(), "the scan read another size");
  require(rep.lines == static_cast<uint64_t>(std::count(journal.begin(), journal.end(), '\n')),
          "the scan counted other lines");
  const size_t tail = journal.rfind('\n') == std::string_view::npos ? 0 : journal.rfind('\n') + 1;
  require(rep.torn_tail == (tail < journal.size()), "the scan misjudged the tail");
  if (rep.torn_tail) require(rep.tail_offset == tail && rep.tail_length == journal.size() - tail, "the scan misplaced the tail");
  // Every non-empty whole line is either a record or damage, at its own offset.
  uint64_t nonempty = 0;
  for (size_t pos = 0, nl; (nl = journal.find('\n', pos)) != std::string_view::npos; pos = nl + 1) nonempty += nl > pos;
  require(rep.records == records.size() && rep.records + rep.damage.size() == nonempty, "the scan lost lines");
  for (const seen& s : records) {
    require(s.offset < journal.size() && (s.offset == 0 || journal[s.offset - 1] == '\n'), "a record not at a line");
    const std::string_view line = journal.substr(s.offset, journal.find('\n', s.offset) - s.offset);
    index_iface_props direct;
    std::string old_path;
    require(read_journal_line(line, rep.sync_folder, direct, old_path), "the scan kept a line that does not read", line);
    require_same(s.record, props_text(direct), "the scan read a line to another record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string sync_folder = kSyncFolders[data[0] % (sizeof kSyncFolders / sizeof kSyncFolders[0])];
  const std::string_view journal(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t pos = 0; pos < journal.size();) {
    const size_t nl = std::min(journal.find('\n', pos), journal.size());
    check_line(journal.substr(pos, nl - pos), sync_folder);
    pos = nl + 1;
  }
  // Bit 0x40 of the first byte leaves the tool to find the content root in the journal itself.
  check_scan(journal, data[0] & 0x40 ? std::string() : sync_folder);
  return 0;
}
