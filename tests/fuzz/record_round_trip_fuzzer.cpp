// libFuzzer target for the entry line's writer and readers as each other's inverse. A record is
// derived from the input — every field, texts of any bytes (awkward ones made common), numbers at
// their limits, the share root, a rename's old path, under one of several content roots — and
// written in both forms: the journal form must read back, in the codec's and the library's reader,
// to what it carries of the record; the collect form, of the record as the library sends it, must be
// accepted by the index server's parser and read to what it carries.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "collect_line.h"
#include "line_checks.h"
#include "record_views.h"

namespace {

using namespace fuzz_checks;
using ops = index_iface_props::ops;

// Bytes that mean something to the format, and the ends of the byte range.
const char kAwkward[] = "|<>:%\n\r\t\0/*?ERPADDcustom_ \x01\x7f\x80\xff";

std::string text(FuzzedDataProvider& in, size_t max_len) {
  std::string s = in.ConsumeRandomLengthString(max_len);
  for (char& c : s)
    if (static_cast<unsigned char>(c) >= 0xE0) c = kAwkward[static_cast<unsigned char>(c) % (sizeof kAwkward - 1)];
  return s;
}

std::string path(FuzzedDataProvider& in) { return in.ConsumeBool() ? "/" : "/" + text(in, 4096); }

template <typename T>
T number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return static_cast<T>(-1);  // not set
    case 1: return std::numeric_limits<T>::min();
    case 2: return std::numeric_limits<T>::max();
    default: return in.ConsumeIntegral<T>();
  }
}

index_iface_props record(FuzzedDataProvider& in) {
  index_iface_props p;
  p.path = in.ConsumeBool() ? "" : path(in);
  p.version_guid = text(in, 64);
  p.object_guid = text(in, 64);
  p.parent_guid = text(in, 64);
  p.mode_valid = in.ConsumeBool();
  p.mode = number<uint32_t>(in);
  p.uid_valid = in.ConsumeBool();
  p.uid = number<uint32_t>(in);
  p.gid_valid = in.ConsumeBool();
  p.gid = number<uint32_t>(in);
  p.size = number<int64_t>(in);
  p.atime = number<int64_t>(in);
  p.ctime = number<int64_t>(in);
  p.mtime = number<int64_t>(in);
  p.dtime = number<int64_t>(in);
  p.vtime = number<int64_t>(in);
  p.vtime_sec = number<int64_t>(in);
  p.extent_present = number<int32_t>(in);
  p.extent_size = number<int64_t>(in);
  p.link_target = text(in, 255);
  p.is_extent = in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 1) : number<int32_t>(in);
  p.extent_number = number<int64_t>(in);
  p.xattr = text(in, 255);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string key = text(in, 32);
    p.custom_props[key] = text(in, 64);
  }
  return p;
}

const char* const kSyncFolders[] = {"/5", "/", "/1234567", "/s|<x>%"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const ops op = static_cast<ops>(in.ConsumeIntegralInRange(0, 4));
  // A content root is "/" and a folder number; the table adds one that only a coded path can carry.
  const std::string sync_folder = in.ConsumeBool() ? kSyncFolders[in.ConsumeIntegralInRange<size_t>(0, 3)]
                                                   : "/" + std::to_string(in.ConsumeIntegral<int64_t>());
  const std::string old_path = in.ConsumeBool() ? "" : path(in);
  const index_iface_props p = record(in);

  const std::string journal = written_line(op, p, true, sync_folder, &old_path);
  index_iface_props back;
  std::string back_old;
  require(read_journal_line(std::string_view(journal.data(), journal.size() - 1), sync_folder, back, back_old),
          "a written journal line does not read", journal);
  require_same(props_text(back), props_text(journal_view(op, p)), "a journal line reads to another record");
  require_same(back_old, old_path, "a journal line reads to another old path");

  const index_iface_props sent = as_sent(op, p);
  const std::string collect = written_line(op, sent, false, sync_folder, nullptr);
  iiface_server::CollectEntry entry;
  const std::string why = iiface_server::parse_collect_line(std::string_view(collect.data(), collect.size() - 1), &entry);
  require_same(why, "", "the index server refuses a collect line");
  require_same(collect_text(entry), collect_text(collect_view(op, sent, sync_folder)),
               "a collect line reads to another entry in the index server");
  return 0;
}
