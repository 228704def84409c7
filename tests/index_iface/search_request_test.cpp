// Search requests as the index server receives them: each request is built, serialized, read back
// into a fresh message and inspected field by field through the shared field addresses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "index_iface_rksearch.h"
#include "rksearch_texts.h"

using namespace Tz8ContentIndexing;
using namespace rkmsg;

namespace {

// Flattened copy of one FieldValue, so that whole filter lists can be compared with one EXPECT_EQ.
// Equality covers the order of the values as well as their content.
struct filter {
  std::string name;
  long long op;
  std::vector<std::string> values;
  bool operator==(const filter& o) const { return name == o.name && op == o.op && values == o.values; }
};
using option_list = std::vector<std::pair<std::string, std::string>>;

// Lets a failed comparison print readable filters: DATA_TYPE with op 0 and values 1 and 2 prints
// as "DATA_TYPE op 0 [1,2,]". It has to stay in the namespace of filter, where gtest finds it by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const filter& f) {
  os << f.name << " op " << f.op << " [";
  for (const auto& v : f.values) os << v << ",";
  return os << "]";
}

// Differs from kOtherList in three ways: the wildcard is cust_* near the end instead of custom_*
// after FILE_CHANGE_TIME, and DELETED_TIME is absent. The list is compared as one string, so the
// order of the names counts too.
const char kCloudList[] =
    "BACKUPTIME,SIZEINKB,MODIFIEDTIME,CONTENTID,RK_TURBO_GUID,AFILEID,AFILEOFFSET,TORVALENNO,FILE_NAME,"
    "FILE_FOLDER,DATA_TYPE,APPID,GLOBAL_TICKS,PARENT_GUID,CISTATE,IS_EXTENT_PRESENT,ENTITY_MODE,"
    "FILE_CHANGE_TIME,OWNER,FILE_READACLS,FILE_ACCESSEDTIME,DATE_DELETED,EXTENT_NUMBER,VERSION_TIME,"
    "EXTENT_SIZE,LINK_TARGET,cust_*,EXTENDED_ATTR";
const char kOtherList[] =
    "BACKUPTIME,SIZEINKB,MODIFIEDTIME,CONTENTID,RK_TURBO_GUID,AFILEID,AFILEOFFSET,TORVALENNO,FILE_NAME,"
    "FILE_FOLDER,DATA_TYPE,APPID,GLOBAL_TICKS,PARENT_GUID,CISTATE,IS_EXTENT_PRESENT,ENTITY_MODE,"
    "FILE_CHANGE_TIME,custom_*,OWNER,FILE_READACLS,FILE_ACCESSEDTIME,DATE_DELETED,EXTENT_NUMBER,"
    "VERSION_TIME,EXTENT_SIZE,DELETED_TIME,LINK_TARGET,EXTENDED_ATTR";

// The request as the other end reads it.
RKSearchReq wire_copy(RKSearchReq& req) {
  std::string xml;
  req.serialize(xml, false);
  RKSearchReq copy;
  // EXPECT, not ASSERT, because ASSERT needs a function returning void. After a failed read the
  // caller therefore goes on with whatever the copy holds, and later failures may only be
  // consequences of this one.
  EXPECT_EQ(0, copy.unserialize(xml));
  return copy;
}

// Reads the group's clause into plain filters, keeping list order, so that callers can check the
// order in which the filters were written.
std::vector<filter> filters_of(RKSearchGroup& group) {
  std::vector<filter> out;
  FilterClause* clause = reach<FilterClause>(group, msgf::kGroupClause, false);
  for (FieldValue& fv : *list_of<FieldValue>(*clause, msgf::kClauseFields, false)) {
    filter f{get_str(fv, msgf::kFieldValueName), get_int(fv, msgf::kFieldValueOp), {}};
    // A field may carry no value list. Its filter then keeps an empty vector, and the list is not
    // looked up at all.
    if (is_set(fv, msgf::kFieldValueValues)) {
      ValueList* vl = reach<ValueList>(fv, msgf::kFieldValueValues, false);
      const FieldAddr& a = msgf::kValueListItems;
      f.values = *vl->getliststring(a.f1, a.f2, a.cls, a.fid, false);
    }
    out.push_back(f);
  }
  return out;
}

// The reference points into req, so it is valid only while that message lives. Keep the message in
// a named variable rather than passing a temporary.
SearchCriteria& criteria_of(RKSearchReq& req) { return *reach<SearchCriteria>(req, msgf::kSearchReqCriteria, false); }
SearchProcessingInfo& info_of(RKSearchReq& req) {
  return *reach<SearchProcessingInfo>(req, msgf::kSearchReqProcessingInfo, false);
}

// Expects one query group, checks the numeric of the group and of its clause, and returns the
// clause's filters. The numerics are checked here so that each case in the table need not repeat
// them.
std::vector<filter> query_filters(RKSearchReq& req) {
  auto* groups = list_of<RKSearchGroup>(criteria_of(req), msgf::kCriteriaQueryGroups, false);
  EXPECT_EQ(1u, groups->size());
  // The size check above does not stop the test, and front() on an empty vector is undefined, so
  // an empty result is returned and the caller's comparison fails instead.
  if (groups->empty()) return {};
  EXPECT_EQ(2, get_int(groups->front(), msgf::kGroupNumeric));
  EXPECT_EQ(2, get_int(*reach<FilterClause>(groups->front(), msgf::kGroupClause, false), msgf::kClauseNumeric));
  return filters_of(groups->front());
}

option_list options_of(RKSearchReq& req) {
  option_list out;
  for (SearchParameters& p : *list_of<SearchParameters>(info_of(req), msgf::kProcessingInfoParams, false))
    out.emplace_back(get_str(p, msgf::kSearchParamName), get_str(p, msgf::kSearchParamValue));
  return out;
}

// Options that every kind sends first, in sending order. ENABLE_ALL_VERSIONS, when present, comes
// before the field list, so adding it shifts the later options by one place.
option_list default_options(bool all_versions, bool with_url, bool cloud) {
  option_list o = {{"ENABLE_HIGHLIGHTING", "false"},
                   {"ENABLE_NAVIGATION", "off"},
                   {"ENABLE_FOLDERBROWSE", "off"},
                   {"ENABLE_DEFAULTFACETS", "false"}};
  if (all_versions) o.emplace_back("ENABLE_ALL_VERSIONS", "true");
  // FAST_URL is put in front of the list, giving "FAST_URL,BACKUPTIME,...". In the table only the
  // finds by GUID ask for it.
  o.emplace_back("RESPONSE_FIELD_LIST", std::string(with_url ? "FAST_URL," : "") + (cloud ? kCloudList : kOtherList));
  o.emplace_back("NONWINDOWS_PLATFORM", "true");
  return o;
}

const option_list kMixed = {{"ENABLE_MIXEDVIEWSEARCH", "true"}};
const option_list kExtentSearch = {{"ENABLE_EXTENT_SEARCH", "true"}};
const option_list kCaseInsensitive = {{"CASE_INSENSITIVE", "true"}};
const option_list kSortNewestFirst = {{"SORTFIELD", "VERSION_TIME"}, {"SORT_STYLE", "desc"}};
const option_list kSortOldestFirst = {{"SORTFIELD", "VERSION_TIME"}, {"SORT_STYLE", "Ascending"}};
const option_list kSortExtents = {{"SORTFIELD", "EXTENT_NUMBER"}, {"SORT_STYLE", "Ascending"}};
// Groups by the field, sorts each group by VERSION_TIME descending and limits it to one entry,
// which leaves the newest version per value of the field.
option_list newest_per(const std::string& field) {
  return {{"GROUP_RESULTS_BY", field}, {"SORT_GROUPS_BY", "VERSION_TIME"}, {"SORT_ORDER_GROUPS_BY", "desc"},
          {"GROUP_LIMIT", "1"}};
}
// Plain concatenation: duplicates are kept and nothing is sorted, so the order of the parts is the
// expected order on the wire.
option_list join(std::initializer_list<option_list> parts) {
  option_list out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const filter kVisible{"IS_VISIBLE", 2, {"true"}};
const filter kDataType{"DATA_TYPE", 0, {"1", "2", "3", "4", "5", "6", "7", "8"}};
// Both bounds become decimal text, lower first: window(50, 100) holds "50" and "100". The bounds
// are in seconds, while the upper time returned by the builder is in nanoseconds.
filter window(long long lower, long long upper) {
  return {"VTIME_SEC", 2, {std::to_string(lower), std::to_string(upper)}};
}

constexpr long long kNowSec = 1700000000;

// One row of the table: the members up to case_sensitive are inputs, the rest is what the request
// must hold. A null path marks the kinds that take no path, and upper_for_extraction is the
// expected return value of build_rksearch_request.
struct request_case {
  const char* label;
  rksearch_query kind;
  const char* path;
  long long before_time, after_time;
  bool solr, case_sensitive;
  std::vector<filter> filters;
  long long rows;
  option_list options;
  index_iface_time_t upper_for_extraction;
};

// The first row must remain a find by GUID without a window, since
// a_kept_text_follows_the_context_it_is_asked_for takes front() and asserts its kind.
std::vector<request_case> request_cases() {
  // The odd 123 nanoseconds show whether precision is lost: without a before time the full value
  // must come back, while a window up to now ends at the whole second 1700000000.
  const index_iface_time_t now = kNowSec * 1000000000LL + 123;
  // The same GUID is matched against CONTENTID when the object itself is sought and against
  // PARENT_GUID when its children or extents are.
  const filter guid_key{"CONTENTID", 2, {"G-1"}};
  const filter parent_key{"PARENT_GUID", 2, {"G-1"}};
  // A window leads the filters when either time is set: a missing lower bound becomes 0, a missing
  // upper bound becomes now. A before time also brings ENABLE_ALL_VERSIONS, except for file
  // extents, and grouping for the browses and file extents. The last row sets both times, yet
  // expects no window and an upper time of 0. Paths are appended to the share's folder "/5", so
  // "/a/B" gives "/5/a/B", but "/" gives "/5" without a trailing slash.
  return {
      {"find by GUID, no window", RKS_FIND_BY_GUID, nullptr, 0, 0, false, true, {kVisible, guid_key, kDataType}, 1,
       join({default_options(false, true, false), kMixed, kSortNewestFirst}), now},
      {"find by GUID, before and after", RKS_FIND_BY_GUID, nullptr, 100, 50, false, true,
       {window(50, 100), kVisible, guid_key, kDataType}, 1,
       join({default_options(true, true, false), kMixed, kSortNewestFirst}), 100 * 1000000000LL},
      {"find by GUID, after only: window up to now", RKS_FIND_BY_GUID, nullptr, 0, 7, true, true,
       {window(7, kNowSec), kVisible, guid_key, kDataType}, 1,
       join({default_options(false, true, true), kMixed, kSortNewestFirst}), now},
      {"find by path, case-insensitive", RKS_FIND_BY_PATH, "/a/B", 0, 0, false, false,
       {kVisible, {"EXACT_PATH", 2, {"/5/a/B"}}, kDataType}, 64,
       join({default_options(false, false, false), kMixed, kSortNewestFirst, kCaseInsensitive}), now},
      {"find by path of the root", RKS_FIND_BY_PATH, "/", 0, 0, false, true,
       {kVisible, {"EXACT_PATH", 2, {"/5"}}, kDataType}, 64,
       join({default_options(false, false, false), kMixed, kSortNewestFirst}), now},
      {"browse by GUID, no window", RKS_BROWSE_BY_GUID, nullptr, 0, 0, false, false, {kVisible, parent_key, kDataType},
       1000, join({default_options(false, false, false), kMixed, kSortOldestFirst}), now},
      {"browse by GUID, before, Solr cloud", RKS_BROWSE_BY_GUID, nullptr, 200, 0, true, true,
       {window(0, 200), kVisible, parent_key, kDataType}, 1000,
       join({default_options(true, false, true), kMixed, newest_per("FilePathHash_12"), kSortOldestFirst}),
       200 * 1000000000LL},
      {"browse by GUID, before, other server", RKS_BROWSE_BY_GUID, nullptr, 200, 0, false, true,
       {window(0, 200), kVisible, parent_key, kDataType}, 1000,
       join({default_options(true, false, false), kMixed, newest_per("rkurl_12"), kSortOldestFirst}),
       200 * 1000000000LL},
      {"browse by path of the root, case-insensitive, before", RKS_BROWSE_BY_PATH, "/", 300, 0, false, false,
       {window(0, 300), kVisible, {"BROWSE_PATH", 2, {"/5"}}, kDataType}, 1000,
       join({default_options(true, false, false), kMixed, kCaseInsensitive, newest_per("rkurl_12"),
             kSortOldestFirst}),
       300 * 1000000000LL},
      {"browse by path below the root", RKS_BROWSE_BY_PATH, "/d", 0, 0, false, true,
       {kVisible, {"BROWSE_PATH", 2, {"/5/d"}}, kDataType}, 1000,
       join({default_options(false, false, false), kMixed, kSortOldestFirst}), now},
      {"file extents, before: never all versions", RKS_BROWSE_FILE_EXTENTS, nullptr, 400, 0, false, false,
       {window(0, 400), kVisible, parent_key, kDataType}, 1000,
       join({default_options(false, false, false), kExtentSearch, newest_per("EXTENT_NUMBER"), kSortExtents}),
       400 * 1000000000LL},
      {"extents not backed up: no window, any file", RKS_BROWSE_EXTENTS_NOT_BACKEDUP, nullptr, 500, 9, true, false,
       {kVisible, {"AFILEID", 4, {"*"}}, kDataType}, 1000, join({default_options(false, false, true), kExtentSearch}),
       0},
  };
}

// The values reappear in the expectations: subclient 12 ends the grouping names FilePathHash_12
// and rkurl_12, and "/5" starts the path keys.
rksearch_context share_context(bool solr, bool case_sensitive) {
  rksearch_context ctx;
  ctx.subclient_id = 12;
  ctx.cloud_id = 7;
  ctx.sync_user = "nfsuser";
  ctx.is_solr_cloud = solr;
  ctx.sync_folder = "/5";
  ctx.case_sensitive = case_sensitive;
  return ctx;
}

TEST(SearchRequest, each_kind_sends_its_filters_options_and_rows_in_order) {
  for (const request_case& c : request_cases()) {
    SCOPED_TRACE(c.label);
    index_iface_browse_fields fields;
    // Stands in for the current time, which keeps the expected upper bounds fixed. It must equal
    // now in request_cases.
    fields.real_before_time = kNowSec * 1000000000LL + 123;
    fields.object_guid = "G-1";
    // Set only so that the search through the serialized text below can show that it does not get
    // there.
    fields.version_guid = "V-ignored";
    fields.path = c.path;
    fields.before_time = c.before_time;
    fields.after_time = c.after_time;
    RKSearchReq built;
    const index_iface_time_t upper =
        build_rksearch_request(rksearch_kinds[c.kind], share_context(c.solr, c.case_sensitive), fields, built);
    EXPECT_EQ(c.upper_for_extraction, upper);
    // The fields are checked on the copy that went through the text form, so a value lost in
    // writing or reading fails here as well.
    RKSearchReq req = wire_copy(built);
    EXPECT_EQ(c.filters, query_filters(req));
    EXPECT_EQ(c.options, options_of(req));
    EXPECT_EQ(c.rows, get_int(info_of(req), msgf::kProcessingInfoRows));
    const std::string xml = [&] { std::string s; built.serialize(s, false); return s; }();
    EXPECT_EQ(std::string::npos, xml.find("V-ignored")) << "the version GUID is not sent";
  }
}

// The bytes that building the request of c for key and writing it at start 0 give.
std::string built_text(const request_case& c, const rksearch_context& ctx, const index_iface_browse_fields& fields) {
  RKSearchReq req;
  build_rksearch_request(rksearch_kinds[c.kind], ctx, fields, req);
  // The start is written after the build, which leaves it unset. The kept texts include a start of
  // 0, so without this step the bytes would differ.
  set_rksearch_start(req, 0);
  std::string xml;
  req.serialize(xml, false);
  return xml;
}

TEST(SearchRequest, kept_texts_are_the_bytes_of_the_built_request_or_none) {
  // Keys written as they are, and keys the writer escapes, leaves empty or writes under another element.
  struct key_case {
    const char* key;
    bool served;
  };
  const key_case keys[] = {{"G-1", true},
                           {"0123456789abcdef0123456789abcdef", true},
                           {"with space, comma; quote\" and 'apostrophe' %41 ~", true},
                           {"{rksearch key}", true},
                           {"a&b", false},
                           {"a<b>", false},
                           {"tab\there", false},
                           {"caf\xc3\xa9", false},
                           {"", false}};
  // One object serves all combinations, so a text kept for one kind or context and wrongly handed
  // out for another shows up as a byte difference.
  rksearch_request_texts texts;
  for (const request_case& c : request_cases()) {
    // Each row runs under its own context and again with both flags flipped: 12 rows, 2 contexts
    // and 9 keys make 216 combinations.
    for (const rksearch_context& ctx : {share_context(c.solr, c.case_sensitive), share_context(!c.solr, !c.case_sensitive)}) {
      for (const key_case& k : keys) {
        SCOPED_TRACE(std::string(c.label) + ", key [" + k.key + "], solr " + std::to_string(ctx.is_solr_cloud));
        // Replaces the path of the row, which here only tells whether the kind takes one. The
        // string must outlive fields, which keeps a pointer into it.
        const std::string path = std::string("/") + k.key;
        index_iface_browse_fields fields;
        fields.object_guid = k.key;
        fields.path = c.path ? path.c_str() : nullptr;
        fields.before_time = c.before_time;
        fields.after_time = c.after_time;
        // A marker value: a refused request must leave the caller's string as it was.
        std::string text = "untouched";
        const bool served = texts.text(rksearch_kinds[c.kind], ctx, fields, text);
        const bool key_fixed = c.kind == RKS_BROWSE_EXTENTS_NOT_BACKEDUP;  // its key is always "*"
        // Either time alone is enough for a refusal, even for the kind that sends no window.
        const bool windowed = c.before_time != 0 || c.after_time != 0;
        // A path key is the share's folder with the path, never empty.
        const bool plain = k.served || (c.path && *k.key == '\0');
        // Without a window, "G-1" is served and "a&b" is not. An empty key is refused as a GUID
        // but served as a path, where "/" becomes "/5". With a window, every key is refused.
        EXPECT_EQ(!windowed && (key_fixed || plain), served);
        if (served)
          EXPECT_EQ(built_text(c, ctx, fields), text);
        else
          EXPECT_EQ("untouched", text);
      }
    }
  }
}

TEST(SearchRequest, a_kept_text_follows_the_context_it_is_asked_for) {
  rksearch_request_texts texts;
  index_iface_browse_fields fields;
  fields.object_guid = "G-1";
  const request_case c = request_cases().front();
  ASSERT_EQ(RKS_FIND_BY_GUID, c.kind);
  rksearch_context ctx = share_context(false, true);
  std::string first, second;
  ASSERT_TRUE(texts.text(rksearch_kinds[RKS_FIND_BY_GUID], ctx, fields, first));
  // The same texts object is asked again after the user and subclient have changed, so handing
  // back the text kept for the old context would fail both checks below.
  ctx.sync_user = "another user";
  ctx.subclient_id = 99;
  ASSERT_TRUE(texts.text(rksearch_kinds[RKS_FIND_BY_GUID], ctx, fields, second));
  EXPECT_NE(first, second);
  EXPECT_EQ(built_text(c, ctx, fields), second);
  // A context whose own texts hold the placeholder cannot be cut around it: the request is built.
  ctx.sync_user = "{rksearch key}";
  std::string third = "untouched";
  EXPECT_FALSE(texts.text(rksearch_kinds[RKS_FIND_BY_GUID], ctx, fields, third));
  EXPECT_EQ("untouched", third);
  // A kind that is not one of the table's.
  const rksearch_kind copy = rksearch_kinds[RKS_FIND_BY_GUID];
  // The context is a servable one again and the copy's contents equal the table entry, so the
  // refusal comes from the kind not being the table's own element.
  EXPECT_FALSE(texts.text(copy, share_context(false, true), fields, third));
}

TEST(SearchRequest, skeleton_carries_state_keyword_security_server_and_user) {
  RKSearchReq built;
  // 0x10000000C is 2^32 + 12, so its low 32 bits are 12, the value expected in the security group.
  // The negative cloud id checks that the sign survives the round trip.
  fill_common1(built, 0x10000000CUL, -3, "nfsuser");
  RKSearchReq req = wire_copy(built);
  EXPECT_EQ(4, get_int(req, msgf::kSearchReqNumeric));
  SearchCriteria& criteria = criteria_of(req);

  auto* state = list_of<RKSearchGroup>(criteria, msgf::kCriteriaFilterGroups, false);
  ASSERT_EQ(1u, state->size());
  EXPECT_EQ(2, get_int(state->front(), msgf::kGroupNumeric));
  const std::vector<filter> expected_state = {
      {"CISTATE", 0, {"0", "1", "2", "12", "13", "14", "15", "16", "17", "1014", "1016", "2016", "3334", "3335"}}};
  EXPECT_EQ(expected_state, filters_of(state->front()));

  KeywordQuery* keyword = reach<KeywordQuery>(criteria, msgf::kCriteriaKeyword, false);
  EXPECT_EQ("*", get_str(*keyword, msgf::kKeywordText));
  EXPECT_EQ(2, get_int(*keyword, msgf::kKeywordNumeric));

  auto* security = list_of<RKVeridonSecurityGroup>(criteria, msgf::kCriteriaSecurityGroups, false);
  ASSERT_EQ(1u, security->size());
  const FieldAddr& sc = msgf::kSecurityGroupSubclients;
  EXPECT_EQ(std::vector<int>{12}, *security->front().getlistint(sc.f1, sc.f2, sc.cls, sc.fid, false))
      << "only the low 32 bits of the subclient id";
  auto* sec_fields = list_of<FieldValue>(security->front(), msgf::kSecurityGroupFields, false);
  ASSERT_EQ(1u, sec_fields->size());
  EXPECT_EQ("SubClient", get_str(sec_fields->front(), msgf::kFieldValueName));
  // The security field carries its name alone. The subclient it applies to travels in the group's
  // integer list, not as a value of this field.
  EXPECT_FALSE(is_set(sec_fields->front(), msgf::kFieldValueOp));
  EXPECT_FALSE(is_set(sec_fields->front(), msgf::kFieldValueValues));

  auto* servers = list_of<CIServer>(req, msgf::kSearchReqCiServers, false);
  ASSERT_EQ(1u, servers->size());
  EXPECT_EQ(-3, get_int(servers->front(), msgf::kCIServerCloud));
  EXPECT_EQ("nfsuser", get_str(*reach<RequestUser>(req, msgf::kSearchReqUser, false), msgf::kRequestUserName));
  EXPECT_TRUE(list_of<RKSearchGroup>(criteria, msgf::kCriteriaQueryGroups, false)->empty())
      << "the query clause belongs to the per-kind builder";
}

TEST(SearchRequest, filter_pieces_write_their_values_in_order) {
  std::vector<FieldValue> list;
  // fill_time_filter takes the upper bound before the lower one, the reverse of window(): 1234, 0
  // is expected as window(0, 1234).
  fill_time_filter(&list, "VTIME_SEC", 1234, 0);
  // Negative bounds are written as they are, and a second filter of the same name is appended
  // rather than merged with the first.
  fill_time_filter(&list, "VTIME_SEC", -1, -20);
  fill_is_visible(&list, false);
  fill_string_filter(&list, "EXACT_PATH", "/5/x", IRBooleanOperator_EQUALS);
  RKSearchGroup group;
  *list_of<FieldValue>(*reach<FilterClause>(group, msgf::kGroupClause, true), msgf::kClauseFields, true) = list;
  const std::vector<filter> expected = {window(0, 1234), window(-20, -1), {"IS_VISIBLE", 2, {"false"}},
                                        {"EXACT_PATH", 2, {"/5/x"}}};
  EXPECT_EQ(expected, filters_of(group));
}

TEST(SearchRequest, start_is_the_offset_of_the_page) {
  RKSearchReq req;
  index_iface_browse_fields fields;
  fields.object_guid = "G";
  build_rksearch_request(rksearch_kinds[RKS_BROWSE_BY_GUID], share_context(false, true), fields, req);
  // Building leaves the start unset, so a caller has to set it before sending a page that needs
  // one.
  EXPECT_FALSE(is_set(info_of(req), msgf::kProcessingInfoStart));
  set_rksearch_start(req, 2000);
  RKSearchReq copy = wire_copy(req);
  EXPECT_EQ(2000, get_int(info_of(copy), msgf::kProcessingInfoStart));
}

TEST(SearchRequest, long_grouping_names_are_cut_after_30_characters) {
  rksearch_context ctx = share_context(true, true);
  // The prefix has 13 characters, so a cut at 30 keeps the first 17 of the 20 digits.
  ctx.subclient_id = 18446744073709551615ULL;  // "FilePathHash_" + 20 digits = 33 characters
  index_iface_browse_fields fields;
  fields.object_guid = "G";
  // A before time is needed for this kind to group its results. Without it there would be no
  // GROUP_RESULTS_BY option to look at.
  fields.before_time = 1;
  RKSearchReq req;
  build_rksearch_request(rksearch_kinds[RKS_BROWSE_BY_GUID], ctx, fields, req);
  const option_list opts = options_of(req);
  auto it = std::find_if(opts.begin(), opts.end(), [](const auto& o) { return o.first == "GROUP_RESULTS_BY"; });
  // Must stop the test when the option is absent, since the next line dereferences the iterator.
  ASSERT_NE(opts.end(), it);
  EXPECT_EQ("FilePathHash_18446744073709551", it->second);
}

}  // namespace
