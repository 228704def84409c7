// Message XML: serialize and unserialize of the messages a remote search exchanges, beside the floor
// of each measured in the same run.
//
// Messages: "request", a browse-by-GUID search request built as the library builds it; "response_1"
// and "response_1000", search responses of 1 and 1000 result items built as the reference server
// builds them.
// serialize/<msg>: the message to XML. Floor: append/<msg>, the same number of bytes appended to an
// empty string in pieces of the size of an XML token.
// unserialize/<msg>: the XML read into a new message. Floor: pugixml_parse/<msg>, the same text
// parsed into a DOM with the parse flags of the reader and nothing read from it.
// read_fields/response_1000: the fields of every item of a read response, reached as the library
// reaches them when it maps items onto records (the response itself is read outside the timing).
// The ratios to the floors are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "index_iface_rksearch.h"
#include "message_fields.h"
#include "message_types.h"

using namespace Tz8ContentIndexing;
using namespace rkmsg;

namespace {

RKSearchReq search_request() {
  rksearch_context ctx;
  ctx.subclient_id = 0x100000007ULL;
  ctx.cloud_id = 8;
  ctx.sync_user = "svc_backup";
  index_iface_browse_fields sel;
  sel.object_guid = "4f0d1c7a-9b3e-4e2a-8c61-0a7d3e5b9f21";
  RKSearchReq req;
  build_rksearch_request(rksearch_kinds[RKS_BROWSE_BY_GUID], ctx, sel, req);
  set_rksearch_start(req, 0);
  return req;
}

void add_extra(CNMessageBase& extra, const std::string& name, const std::string& value) {
  NameValueMap entry;
  set_str(entry, msgf::kNameValueName, name);
  set_str(entry, msgf::kNameValueValue, value);
  list_of<NameValueMap>(extra, msgf::kExtraFieldsEntries, true)->push_back(std::move(entry));
}

// A file of a directory listing, with the fields the server fills for a stored item.
GResultItem result_item(int i) {
  const std::string n = std::to_string(i);
  GResultItem item;
  set_str(item, msgf::kItemFullPath, "/7/projects/reports/quarterly-" + n + ".dat");
  set_str(item, msgf::kItemName, "quarterly-" + n + ".dat");
  set_str(item, msgf::kItemObjectGuid, "0b8e2a9c-object-0000-0000-" + n);
  set_str(item, msgf::kItemVersionGuid, "5f1d7c3e-version-000-0000-" + n);
  set_str(item, msgf::kItemParentGuid, "4f0d1c7a-9b3e-4e2a-8c61-0a7d3e5b9f21");
  set_int(item, msgf::kItemSize, 4096 + i);
  set_int(item, msgf::kItemAccessTime, 1700000000 + i);
  set_int(item, msgf::kItemModificationTime, 1700000000 + i);
  FileAttributes* attrs = reach<FileAttributes>(item, msgf::kItemFileAttributes, true);
  set_str(*attrs, msgf::kAttrOwnerUid, "1000");
  set_str(*attrs, msgf::kAttrOwnerGid, "1000");
  set_int(*attrs, msgf::kAttrMode, 0100644);
  set_int(*attrs, msgf::kAttrExtentPresent, 0);
  set_int(*attrs, msgf::kAttrChangeTime, 1700000000 + i);
  set_int(*attrs, msgf::kAttrExtentNumber, 0);
  set_int(*attrs, msgf::kAttrVersionTime, 1700000000123456789LL + i);
  set_int(*attrs, msgf::kAttrDeletionTime, 0);
  ExtraFields* extra = reach<ExtraFields>(item, msgf::kItemExtraFields, true);
  add_extra(*extra, "EXTENT_SIZE", "65536");
  add_extra(*extra, "custom_owner", "finance & <ops>");
  return item;
}

RKSearchResp search_response(int items) {
  RKSearchResp resp;
  ResultSet* results = reach<ResultSet>(resp, msgf::kSearchRespResults, true);
  std::vector<GResultItem>* list = list_of<GResultItem>(*results, msgf::kResultSetItems, true);
  list->reserve(static_cast<size_t>(items));
  for (int i = 0; i < items; ++i) list->push_back(result_item(i));
  return resp;
}

struct sample {
  const char* name;
  CNMessageBase message;
  std::string xml;
};

std::vector<sample>& samples() {
  static std::vector<sample> all = [] {
    std::vector<sample> out;
    out.push_back({"request", search_request(), ""});
    out.push_back({"response_1", search_response(1), ""});
    out.push_back({"response_1000", search_response(1000), ""});
    for (sample& s : out)
      if (s.message.serialize(s.xml, false) != 0) s.xml.clear();  // reported by the benchmarks
    return out;
  }();
  return all;
}

void serialize(benchmark::State& state, size_t which) {
  const sample& s = samples()[which];
  for (auto _ : state) {
    std::string xml;
    if (s.message.serialize(xml, false) != 0) state.SkipWithError("serialize failed");
    benchmark::DoNotOptimize(xml.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.xml.size()));
}

// Tokens of the layout are mostly 4 to 40 bytes; 16 stands for them.
void append(benchmark::State& state, size_t which) {
  const std::string& text = samples()[which].xml;
  constexpr size_t kPiece = 16;
  for (auto _ : state) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += kPiece) out.append(text, at, kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void unserialize(benchmark::State& state, size_t which) {
  const sample& s = samples()[which];
  for (auto _ : state) {
    CNMessageBase m(s.message.family(), s.message.type());
    if (m.unserialize(s.xml) != 0) state.SkipWithError("unserialize failed");
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.xml.size()));
}

void pugixml_parse(benchmark::State& state, size_t which) {
  const std::string& text = samples()[which].xml;
  const unsigned int flags = pugi::parse_minimal | pugi::parse_escapes | pugi::parse_cdata |
                             pugi::parse_ws_pcdata_single | pugi::parse_doctype | pugi::parse_fragment;
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// What the library reads of one item: the strings, numbers, attributes and extra fields.
size_t read_item(GResultItem& item) {
  size_t n = get_str(item, msgf::kItemFullPath).size() + get_str(item, msgf::kItemObjectGuid).size() +
             get_str(item, msgf::kItemVersionGuid).size() + get_str(item, msgf::kItemParentGuid).size();
  n += static_cast<size_t>(get_int(item, msgf::kItemSize) + get_int(item, msgf::kItemAccessTime) +
                           get_int(item, msgf::kItemModificationTime));
  if (FileAttributes* attrs = reach_if_set<FileAttributes>(item, msgf::kItemFileAttributes)) {
    n += get_str(*attrs, msgf::kAttrOwnerUid).size() + get_str(*attrs, msgf::kAttrOwnerGid).size();
    n += static_cast<size_t>(get_int(*attrs, msgf::kAttrMode) + get_int(*attrs, msgf::kAttrVersionTime) +
                             get_int(*attrs, msgf::kAttrDeletionTime) + is_set(*attrs, msgf::kAttrExtendedAttrs));
  }
  if (ExtraFields* extra = reach_if_set<ExtraFields>(item, msgf::kItemExtraFields))
    for (const NameValueMap& e : *list_of<NameValueMap>(*extra, msgf::kExtraFieldsEntries, false))
      n += get_str(e, msgf::kNameValueName).size() + get_str(e, msgf::kNameValueValue).size();
  return n;
}

void read_fields(benchmark::State& state, size_t which) {
  const sample& s = samples()[which];
  for (auto _ : state) {
    state.PauseTiming();
    RKSearchResp resp;
    if (resp.unserialize(s.xml) != 0) state.SkipWithError("unserialize failed");
    state.ResumeTiming();
    size_t n = 0;
    ResultSet* results = reach_if_set<ResultSet>(resp, msgf::kSearchRespResults);
    if (results)
      for (GResultItem& item : *list_of<GResultItem>(*results, msgf::kResultSetItems, false)) n += read_item(item);
    benchmark::DoNotOptimize(n);
  }
}

void register_all() {
  for (size_t i = 0; i < samples().size(); ++i) {
    const std::string name = samples()[i].name;
    benchmark::RegisterBenchmark(("serialize/" + name).c_str(), serialize, i);
    benchmark::RegisterBenchmark(("append/" + name).c_str(), append, i);
    benchmark::RegisterBenchmark(("unserialize/" + name).c_str(), unserialize, i);
    benchmark::RegisterBenchmark(("pugixml_parse/" + name).c_str(), pugixml_parse, i);
  }
  benchmark::RegisterBenchmark("read_fields/response_1000", read_fields, size_t{2});
}

// Keeps the time per iteration of every run, by name, for the closing ratios.
class time_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const sample& s : samples()) {
    if (s.xml.empty()) {
      fprintf(stderr, "message_xml: the %s sample cannot be serialized\n", s.name);
      return 1;
    }
  }
  register_all();
  time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  for (const sample& s : samples()) {
    const std::string n = s.name;
    auto& t = reporter.ns;
    if (t.count("serialize/" + n) && t.count("append/" + n))
      printf("%-14s %7zu bytes: serialize %.2fx append", s.name, s.xml.size(), t["serialize/" + n] / t["append/" + n]);
    if (t.count("unserialize/" + n) && t.count("pugixml_parse/" + n))
      printf(", unserialize %.2fx pugixml parse", t["unserialize/" + n] / t["pugixml_parse/" + n]);
    printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
