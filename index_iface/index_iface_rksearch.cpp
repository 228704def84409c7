// Remote search against the index server's web search: request construction, the HTTP exchange,
// the response checks, the mapping of result items onto records, and the six query kinds.
#include "index_iface_rksearch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "curl_pool.h"
#include "index_iface_rename.h"
#include "log_writer.h"

using namespace Tz8ContentIndexing;
using namespace rkmsg;

namespace {

const char kFnRunHTTPQuery[] = "int RunHTTPQuery(CurlWrapperCache*, std::string&, std::string&, std::string&, std::string&)";
const char kFnIsError[] = "int index_iface_is_rksearch_error(Tz8ContentIndexing::RKSearchResp&)";
const char kFnFindCommon[] =
    "int index_iface::find_common_rksearch(Tz8ContentIndexing::RKSearchReq&, index_iface_props&, int&, bool, "
    "const index_iface_browse_fields&, index_iface_time_t, bool)";
const char kFnBrowseCommon[] =
    "int index_iface::browse_common_rksearch(Tz8ContentIndexing::RKSearchReq&, std::list<index_iface_props*>&, "
    "int&, bool, const index_iface_browse_fields&, index_iface_time_t, bool)";
const char kFnExtract[] =
    "int index_iface::extract_results_rksearch(std::vector<Tz8ContentIndexing::GResultItem>::iterator, "
    "index_iface_props&, bool, const index_iface_browse_fields&, index_iface_time_t, bool)";

// The accepted values of the index field CISTATE.
const char* const kStateValues[] = {"0",  "1",  "2",  "12",   "13",   "14",   "15",
                                    "16", "17", "1014", "1016", "2016", "3334", "3335"};
const char* const kDataTypeValues[] = {"1", "2", "3", "4", "5", "6", "7", "8"};

const char kCloudFieldList[] =
    "BACKUPTIME,SIZEINKB,MODIFIEDTIME,CONTENTID,RK_TURBO_GUID,AFILEID,AFILEOFFSET,TORVALENNO,FILE_NAME,"
    "FILE_FOLDER,DATA_TYPE,APPID,GLOBAL_TICKS,PARENT_GUID,CISTATE,IS_EXTENT_PRESENT,ENTITY_MODE,"
    "FILE_CHANGE_TIME,OWNER,FILE_READACLS,FILE_ACCESSEDTIME,DATE_DELETED,EXTENT_NUMBER,VERSION_TIME,"
    "EXTENT_SIZE,LINK_TARGET,cust_*,EXTENDED_ATTR";
const char kFieldList[] =
    "BACKUPTIME,SIZEINKB,MODIFIEDTIME,CONTENTID,RK_TURBO_GUID,AFILEID,AFILEOFFSET,TORVALENNO,FILE_NAME,"
    "FILE_FOLDER,DATA_TYPE,APPID,GLOBAL_TICKS,PARENT_GUID,CISTATE,IS_EXTENT_PRESENT,ENTITY_MODE,"
    "FILE_CHANGE_TIME,custom_*,OWNER,FILE_READACLS,FILE_ACCESSEDTIME,DATE_DELETED,EXTENT_NUMBER,"
    "VERSION_TIME,EXTENT_SIZE,DELETED_TIME,LINK_TARGET,EXTENDED_ATTR";

const size_t kCustomPrefixLen = sizeof("custom_") - 1;

template <size_t N>
void append_filter(std::vector<FieldValue>* list, const std::string& name, IRBooleanOperator op,
                   const char* const (&values)[N]) {
  FieldValue fv;
  set_str(fv, msgf::kFieldValueName, string_to_rkstring(name));
  set_int(fv, msgf::kFieldValueOp, op);
  ValueList* vl = reach<ValueList>(fv, msgf::kFieldValueValues, true);
  std::vector<std::string>* items = vl->getliststring(msgf::kValueListItems.f1, msgf::kValueListItems.f2,
                                                      msgf::kValueListItems.cls, msgf::kValueListItems.fid, true);
  for (const char* v : values) items->push_back(string_to_rkstring(v));
  list->push_back(std::move(fv));
}

// A group of filters as the state and query clauses use it; the filters go into *fields.
RKSearchGroup make_group(std::vector<FieldValue>** fields) {
  RKSearchGroup group;
  set_int(group, msgf::kGroupNumeric, 2);
  FilterClause* clause = reach<FilterClause>(group, msgf::kGroupClause, true);
  set_int(*clause, msgf::kClauseNumeric, 2);
  *fields = list_of<FieldValue>(*clause, msgf::kClauseFields, true);
  return group;
}

SearchProcessingInfo* processing_info(RKSearchReq& req) {
  return reach<SearchProcessingInfo>(req, msgf::kSearchReqProcessingInfo, true);
}

// A decimal count of seconds as nanoseconds, saturated instead of overflowing: a time beyond the
// representable range compares as the far past or the far future, as it would have meant.
index_iface_time_t sec_to_ns_saturated(long long seconds) {
  long long ns;
  if (__builtin_mul_overflow(seconds, 1000000000LL, &ns)) return seconds < 0 ? LLONG_MIN : LLONG_MAX;
  return ns;
}

// Numbers in response texts. The texts are NUL-terminated copies, so parsing never reads past them;
// out-of-range values saturate as strtoll/strtoull define.
long long text_to_ll(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

// "%u" rules: leading blanks and a sign accepted; false (value untouched) when no digit follows.
bool text_to_u32(const std::string& text, uint32_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  unsigned long long v = strtoull(begin, &end, 10);
  if (end == begin) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void append_options(SearchProcessingInfo* info, const rksearch_kind& kind, const rksearch_context& ctx,
                    const index_iface_browse_fields& fields) {
  char grouping[31];  // the grouping field name is cut after 30 characters
  snprintf(grouping, sizeof grouping, ctx.is_solr_cloud ? "FilePathHash_%lu" : "rkurl_%lu",
           static_cast<unsigned long>(ctx.subclient_id));
  auto add = [info](const char* name, const char* value) { fill_additional_search_processing_info(info, name, value); };
  auto group_newest = [&](const char* by) {
    add("GROUP_RESULTS_BY", by);
    add("SORT_GROUPS_BY", "VERSION_TIME");
    add("SORT_ORDER_GROUPS_BY", "desc");
    add("GROUP_LIMIT", "1");
  };
  for (rksearch_option opt : kind.options) {
    switch (opt) {
      case OPT_END: return;
      case OPT_MIXED_VIEW: add("ENABLE_MIXEDVIEWSEARCH", "true"); break;
      case OPT_CASE_INSENSITIVE:
        if (!ctx.case_sensitive) add("CASE_INSENSITIVE", "true");
        break;
      case OPT_EXTENT_SEARCH: add("ENABLE_EXTENT_SEARCH", "true"); break;
      case OPT_GROUP_BY_PATH:
        if (fields.before_time != 0) group_newest(grouping);
        break;
      case OPT_GROUP_BY_EXTENT: group_newest("EXTENT_NUMBER"); break;
      case OPT_SORT_VTIME_DESC: add("SORTFIELD", "VERSION_TIME"); add("SORT_STYLE", "desc"); break;
      case OPT_SORT_VTIME_ASC: add("SORTFIELD", "VERSION_TIME"); add("SORT_STYLE", "Ascending"); break;
      case OPT_SORT_EXTENT_ASC: add("SORTFIELD", "EXTENT_NUMBER"); add("SORT_STYLE", "Ascending"); break;
    }
  }
}

std::string key_value(const rksearch_kind& kind, const rksearch_context& ctx, const index_iface_browse_fields& fields) {
  switch (kind.key_source) {
    case rksearch_key_source::object_guid: return fields.object_guid ? fields.object_guid : "";
    case rksearch_key_source::content_path: {
      // The share root is searched as the content root itself; any other path below it.
      const char* path = fields.path ? fields.path : "";
      return std::string(path) == "/" ? ctx.sync_folder : ctx.sync_folder + path;
    }
    case rksearch_key_source::any_value: break;
  }
  return "*";
}

// The response's result items; null when it holds no result set.
std::vector<GResultItem>* result_items(RKSearchResp& resp) {
  ResultSet* results = reach<ResultSet>(resp, msgf::kSearchRespResults, false);
  return results ? list_of<GResultItem>(*results, msgf::kResultSetItems, false) : nullptr;
}

// What tells the rows of a result apart: object, version and extent number.
std::string item_identity(GResultItem& item) {
  FileAttributes* attrs = reach<FileAttributes>(item, msgf::kItemFileAttributes, false);
  std::string id = get_str(item, msgf::kItemObjectGuid);
  id += '\n';
  id += get_str(item, msgf::kItemVersionGuid);
  id += '\n';
  id += std::to_string(attrs ? get_int(*attrs, msgf::kAttrExtentNumber) : 0);
  return id;
}

// The first and last rows of the pages of one browse, so that an index server that does not page
// (the same rows whatever the start) fails the browse instead of growing its list for ever. The
// response reports no total number of matches, so the rows are not counted against one.
//
// Pages lie page_size rows apart: a row that opens an earlier page opens a later one only when the
// start was ignored, however the directory changes between the requests; likewise the last row of
// two full pages. A short page's last row is not compared: a row inserted ahead between the two
// requests can carry the last row of the page before onto its end. Two rows per page are kept, so
// normal paging costs nothing.
class page_history {
 public:
  // 0 for a page that repeats no earlier one; EIO, logged, for one that does.
  int check(std::vector<GResultItem>& page, long long start) {
    if (page.empty()) return 0;
    if (int r = note(firsts_, page.front(), start, "first")) return r;
    if (page.size() < static_cast<size_t>(page_size)) return 0;
    return note(lasts_, page.back(), start, "last");
  }

 private:
  int note(std::unordered_map<std::string, long long>& seen, GResultItem& item, long long start, const char* which) {
    auto [at, fresh] = seen.emplace(item_identity(item), start);
    if (fresh) return 0;
    ZO_LOG(-1, kFnBrowseCommon,
           "INDEX_IFACE: Error: the page at start [%lld] repeats the %s item of the page at start [%lld], "
           "objectGuid [%s] versionGuid [%s]: the index server ignores start, browse failed.",
           start, which, at->second, get_str(item, msgf::kItemObjectGuid).c_str(),
           get_str(item, msgf::kItemVersionGuid).c_str());
    return EIO;
  }
  std::unordered_map<std::string, long long> firsts_, lasts_;
};

}  // namespace

// --- Request pieces.

void fill_common1(RKSearchReq& req, unsigned long subclient_id, int cloud_id, const std::string& sync_user) {
  set_int(req, msgf::kSearchReqNumeric, 4);
  SearchCriteria* criteria = reach<SearchCriteria>(req, msgf::kSearchReqCriteria, true);

  std::vector<FieldValue>* state_fields = nullptr;
  RKSearchGroup state = make_group(&state_fields);
  append_filter(state_fields, "CISTATE", IRBooleanOperator_SET, kStateValues);
  list_of<RKSearchGroup>(*criteria, msgf::kCriteriaFilterGroups, true)->push_back(std::move(state));

  KeywordQuery* keyword = reach<KeywordQuery>(*criteria, msgf::kCriteriaKeyword, true);
  set_str(*keyword, msgf::kKeywordText, string_to_rkstring("*"));
  set_int(*keyword, msgf::kKeywordNumeric, 2);

  RKVeridonSecurityGroup security;
  const FieldAddr& sc = msgf::kSecurityGroupSubclients;
  security.getlistint(sc.f1, sc.f2, sc.cls, sc.fid, true)->push_back(static_cast<int>(static_cast<uint32_t>(subclient_id)));
  FieldValue subclient_field;
  set_str(subclient_field, msgf::kFieldValueName, string_to_rkstring("SubClient"));
  list_of<FieldValue>(security, msgf::kSecurityGroupFields, true)->push_back(std::move(subclient_field));
  list_of<RKVeridonSecurityGroup>(*criteria, msgf::kCriteriaSecurityGroups, true)->push_back(std::move(security));

  CIServer server;
  set_int(server, msgf::kCIServerCloud, cloud_id);
  list_of<CIServer>(req, msgf::kSearchReqCiServers, true)->push_back(std::move(server));

  RequestUser* user = reach<RequestUser>(req, msgf::kSearchReqUser, true);
  set_str(*user, msgf::kRequestUserName, string_to_rkstring(sync_user));
}

void fill_time_filter(std::vector<FieldValue>* list, const std::string& name, long long upper, long long lower) {
  const std::string lo = std::to_string(lower), hi = std::to_string(upper);
  const char* const values[] = {lo.c_str(), hi.c_str()};
  append_filter(list, name, IRBooleanOperator_EQUALS, values);
}

void fill_string_filter(std::vector<FieldValue>* list, const std::string& name, const std::string& value,
                        IRBooleanOperator op) {
  const char* const values[] = {value.c_str()};
  append_filter(list, name, op, values);
}

void fill_data_type(std::vector<FieldValue>* list) {
  append_filter(list, "DATA_TYPE", IRBooleanOperator_SET, kDataTypeValues);
}

void fill_is_visible(std::vector<FieldValue>* list, bool visible) {
  fill_string_filter(list, "IS_VISIBLE", visible ? "true" : "false", IRBooleanOperator_EQUALS);
}

void fill_default_search_processing_info(SearchProcessingInfo* info, int rows, bool all_versions, bool with_url,
                                         bool cloud_fields) {
  fill_additional_search_processing_info(info, "ENABLE_HIGHLIGHTING", "false");
  fill_additional_search_processing_info(info, "ENABLE_NAVIGATION", "off");
  fill_additional_search_processing_info(info, "ENABLE_FOLDERBROWSE", "off");
  fill_additional_search_processing_info(info, "ENABLE_DEFAULTFACETS", "false");
  if (all_versions) fill_additional_search_processing_info(info, "ENABLE_ALL_VERSIONS", "true");
  std::string field_list = with_url ? "FAST_URL," : "";
  field_list += cloud_fields ? kCloudFieldList : kFieldList;
  fill_additional_search_processing_info(info, "RESPONSE_FIELD_LIST", field_list);
  fill_additional_search_processing_info(info, "NONWINDOWS_PLATFORM", "true");
  set_int(*info, msgf::kProcessingInfoRows, static_cast<uint32_t>(rows));
}

void fill_additional_search_processing_info(SearchProcessingInfo* info, const std::string& name,
                                            const std::string& value) {
  SearchParameters param;
  set_str(param, msgf::kSearchParamName, string_to_rkstring(name));
  set_str(param, msgf::kSearchParamValue, string_to_rkstring(value));
  list_of<SearchParameters>(*info, msgf::kProcessingInfoParams, true)->push_back(std::move(param));
}

// --- The query kinds.

const rksearch_kind rksearch_kinds[RKS_QUERY_COUNT] = {
    {"find by GUID", true, "CONTENTID", rksearch_key_source::object_guid, IRBooleanOperator_EQUALS, false, true,
     true, {OPT_MIXED_VIEW, OPT_SORT_VTIME_DESC}, false, false, true},
    {"find by path", true, "EXACT_PATH", rksearch_key_source::content_path, IRBooleanOperator_EQUALS, false, true,
     false, {OPT_MIXED_VIEW, OPT_SORT_VTIME_DESC, OPT_CASE_INSENSITIVE}, false, false, true, 64},
    {"browse by GUID", true, "PARENT_GUID", rksearch_key_source::object_guid, IRBooleanOperator_EQUALS, true, true,
     false, {OPT_MIXED_VIEW, OPT_GROUP_BY_PATH, OPT_SORT_VTIME_ASC}, false, false, true},
    {"browse by path", true, "BROWSE_PATH", rksearch_key_source::content_path, IRBooleanOperator_EQUALS, true, true,
     false, {OPT_MIXED_VIEW, OPT_CASE_INSENSITIVE, OPT_GROUP_BY_PATH, OPT_SORT_VTIME_ASC}, false, false, true},
    {"file extents", true, "PARENT_GUID", rksearch_key_source::object_guid, IRBooleanOperator_EQUALS, true, false,
     false, {OPT_EXTENT_SEARCH, OPT_GROUP_BY_EXTENT, OPT_SORT_EXTENT_ASC}, true, false, true},
    {"extents not backed up", false, "AFILEID", rksearch_key_source::any_value, IRBooleanOperator_NOT, true, false,
     false, {OPT_EXTENT_SEARCH}, true, true, false},
};

index_iface_time_t rksearch_upper_bound(const index_iface_browse_fields& fields) {
  return fields.before_time != 0 ? index_iface_sec_to_ns(fields.before_time) : fields.real_before_time;
}

namespace {

// The request of kind with key as the value of its key filter (build_rksearch_request).
index_iface_time_t build_request(const rksearch_kind& kind, const rksearch_context& ctx,
                                 const index_iface_browse_fields& fields, const std::string& key, RKSearchReq& req) {
  fill_common1(req, static_cast<unsigned long>(ctx.subclient_id), ctx.cloud_id, ctx.sync_user);
  std::vector<FieldValue>* filters = nullptr;
  RKSearchGroup query = make_group(&filters);
  const index_iface_time_t upper = rksearch_upper_bound(fields);
  if (kind.time_window && (fields.before_time != 0 || fields.after_time != 0))
    fill_time_filter(filters, "VTIME_SEC", upper / 1000000000, fields.after_time);
  fill_is_visible(filters, true);
  fill_string_filter(filters, kind.key_name, key, kind.key_op);
  fill_data_type(filters);
  SearchCriteria* criteria = reach<SearchCriteria>(req, msgf::kSearchReqCriteria, true);
  list_of<RKSearchGroup>(*criteria, msgf::kCriteriaQueryGroups, true)->push_back(std::move(query));

  SearchProcessingInfo* info = processing_info(req);
  const bool all_versions = kind.all_versions_if_before && fields.before_time != 0;
  fill_default_search_processing_info(info, kind.paged ? page_size : kind.find_rows, all_versions, kind.with_url,
                                      ctx.is_solr_cloud);
  append_options(info, kind, ctx, fields);
  return kind.pass_upper ? upper : 0;
}

}  // namespace

index_iface_time_t build_rksearch_request(const rksearch_kind& kind, const rksearch_context& ctx,
                                          const index_iface_browse_fields& fields, RKSearchReq& req) {
  return build_request(kind, ctx, fields, key_value(kind, ctx, fields), req);
}

void set_rksearch_start(RKSearchReq& req, long long start) {
  set_int(*processing_info(req), msgf::kProcessingInfoStart, start);
}

// --- Kept request texts (rksearch_texts.h).

namespace {

// Stands for the key in a kind's kept text: written as it is and found in no other field's text.
const char kKeyMark[] = "{rksearch key}";

// Whether the message writer writes key in a string list as it is, between <v> and </v>: text of
// printable ASCII without the characters that character data escapes. An empty text is written as
// <v/>, other texts escaped or under another element.
bool written_as_is(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E || c == '&' || c == '<' || c == '>') return false;
  return true;
}

bool same_context(const rksearch_context& a, const rksearch_context& b) {
  return a.subclient_id == b.subclient_id && a.cloud_id == b.cloud_id && a.is_solr_cloud == b.is_solr_cloud &&
         a.case_sensitive == b.case_sensitive && a.sync_user == b.sync_user && a.sync_folder == b.sync_folder;
}

}  // namespace

struct rksearch_request_texts::parts {
  rksearch_context ctx;
  bool usable = false;  // false when the placeholder is not found exactly once
  std::string head, tail;
};

rksearch_request_texts::rksearch_request_texts() = default;
rksearch_request_texts::~rksearch_request_texts() = default;

bool rksearch_request_texts::text(const rksearch_kind& kind, const rksearch_context& ctx,
                                  const index_iface_browse_fields& fields, std::string& out) {
  static_assert(kKinds == RKS_QUERY_COUNT, "one kept text per kind");
  int k = 0;
  while (k < RKS_QUERY_COUNT && &rksearch_kinds[k] != &kind) ++k;
  // A time window changes more than the key: its filter, and the versions and groups asked for.
  if (k == RKS_QUERY_COUNT || fields.before_time != 0 || fields.after_time != 0) return false;
  const std::string key = key_value(kind, ctx, fields);
  if (!written_as_is(key)) return false;
  std::shared_ptr<const parts> kept;
  {
    std::lock_guard<std::mutex> hold(mu_);
    kept = kept_[k];
  }
  if (!kept || !same_context(kept->ctx, ctx)) {
    auto made = std::make_shared<parts>();
    made->ctx = ctx;
    RKSearchReq req;
    build_request(kind, ctx, fields, kKeyMark, req);
    set_rksearch_start(req, 0);
    std::string whole;
    req.serialize(whole, false);
    const size_t at = whole.find(kKeyMark);
    made->usable = at != std::string::npos && whole.find(kKeyMark, at + 1) == std::string::npos;
    if (made->usable) {
      made->head = whole.substr(0, at);
      made->tail = whole.substr(at + sizeof kKeyMark - 1);
    }
    kept = made;
    std::lock_guard<std::mutex> hold(mu_);
    kept_[k] = kept;
  }
  if (!kept->usable) return false;
  out.clear();
  out.reserve(kept->head.size() + key.size() + kept->tail.size());
  out.append(kept->head).append(key).append(kept->tail);
  return true;
}

// --- Execution.

int RunHTTPQuery(CurlWrapperCache* cache, std::string& url, std::string& body, std::string& aux,
                 std::string& response) {
  int ret = -1;
  for (int retries = 1;; --retries) {
    CurlWrapperCacheNode* client = cache ? cache->PopCurlWrapper() : nullptr;
    if (!client) {
      ZO_LOG(-1, kFnRunHTTPQuery, "INDEX_IFACE: Error: Failed to allocate RKCurlWrapper object.");
      return ret;
    }
    ZO_LOG(7, kFnRunHTTPQuery, "INDEX_IFACE: Debug: Reusing old curlwrapper object.");
    ret = GetCurlResponse2(client, url, body, aux, response);
    if (ret >= 0) {
      cache->PutCurlWrapper(client, false);
      return 0;
    }
    cache->PutCurlWrapper(client, true);
    ZO_LOG(-1, kFnRunHTTPQuery, "INDEX_IFACE: Error: GetCurlResponse failed, ret [%d].", ret);
    if (retries == 0) return ret;
  }
}

int index_iface_is_rksearch_error(RKSearchResp& resp) {
  std::vector<Error>* errors = list_of<Error>(resp, msgf::kSearchRespErrors, false);
  if (errors->empty()) return 0;
  for (const Error& e : *errors)
    ZO_LOG(-1, kFnIsError, "INDEX_IFACE: curl response error code: %d [%s]",
           static_cast<int>(get_int(e, msgf::kErrorCode)), get_str(e, msgf::kErrorText).c_str());
  return EIO;
}

// Sends req and reads the answer into resp: a negative code of the HTTP layer, 5 for an answer that
// cannot be read whole or that carries errors, else 0.
//
// A browse page that cannot be read fails like a find instead of yielding no items: an empty page
// would end the browse with success and show the directory as empty.
static int exchange(const char* function, CurlWrapperCache* cache, std::string& url, std::string& body,
                    RKSearchResp& resp) {
  std::string aux, response;
  ZO_LOG(7, function, "INDEX_IFACE: curl request [%s]", body.c_str());
  int r = RunHTTPQuery(cache, url, body, aux, response);
  if (r < 0) return r;
  ZO_LOG(7, function, "INDEX_IFACE: curl response [%s]", response.c_str());
  if (resp.unserialize(response) != 0) {
    int e = index_iface_is_rksearch_error(resp);  // logs whatever errors were read
    ZO_LOG(-1, function, "INDEX_IFACE: Failed to unserialize curl response [%d]", e);
    return EIO;
  }
  return index_iface_is_rksearch_error(resp);
}

int iiface_state::find_common_rksearch(std::string& request, index_iface_props& props, int& count, bool extent_mode,
                                      const index_iface_browse_fields& fields, index_iface_time_t upper,
                                      bool keep_deleted, std::unordered_set<std::string>& decided,
                                      bool confirm) {
  RKSearchResp resp;
  int r = exchange(kFnFindCommon, curl_cache, search_url, request, resp);
  if (r != 0) return r;
  std::vector<GResultItem>* items = result_items(resp);
  count = items ? static_cast<int>(items->size()) : 0;  // items on the page, hidden ones included
  if (!items) return ENOENT;
  // The first item that is not hidden answers. Versions come newest first: an object's first row
  // is what it was at the query's time, and its older versions, replaced by then, hold nothing (a
  // deleted object does not answer by an older version).
  for (auto it = items->begin(); it != items->end(); ++it) {
    if (!decided.insert(get_str(*it, msgf::kItemObjectGuid)).second) continue;
    int rc = extract_results_rksearch(it, props, extent_mode, fields, upper, keep_deleted);
    if (rc == 0 && confirm) rc = newest_version_then(fields, props);
    if (rc != ENOENT) return rc;
  }
  return ENOENT;
}

int iiface_state::newest_version_then(const index_iface_browse_fields& fields, const index_iface_props& found) {
  index_iface_browse_fields of_object = fields;
  of_object.path = nullptr;
  of_object.version_guid = nullptr;
  of_object.object_guid = found.object_guid.c_str();
  index_iface_props newest;
  const int r = find_by_guid_rksearch(of_object, newest);
  if (r != 0) return r;
  return newest.version_guid == found.version_guid ? 0 : ENOENT;
}

// Every page of a browse, start 0, page_size, ... up to the first short one; count: the rows
// received, hidden ones included. A page that repeats an earlier one fails with EIO before any of
// its rows is appended.
int iiface_state::browse_common_rksearch(RKSearchReq& req, std::list<index_iface_props*>& items, int& count,
                                        bool extent_mode, const index_iface_browse_fields& fields,
                                        index_iface_time_t upper, bool keep_deleted) {
  count = 0;
  page_history pages;
  for (long long start = 0;; start += page_size) {
    set_rksearch_start(req, start);
    std::string body;
    req.serialize(body, false);
    RKSearchResp resp;
    int r = exchange(kFnBrowseCommon, curl_cache, search_url, body, resp);
    if (r != 0) return r;
    std::vector<GResultItem>* results = result_items(resp);
    if (!results) return 0;
    if ((r = pages.check(*results, start)) != 0) return r;
    for (auto it = results->begin(); it != results->end(); ++it) {
      index_iface_props* record = new (std::nothrow) index_iface_props();
      if (!record) {
        ZO_LOG(-1, kFnBrowseCommon, "INDEX_IFACE: Error: could not instantiate index_iface_props.");
        return ENOMEM;
      }
      if (extract_results_rksearch(it, *record, extent_mode, fields, upper, keep_deleted) == 0)
        items.push_back(record);
      else
        delete record;
      ++count;
    }
    if (results->size() < static_cast<size_t>(page_size)) return 0;
  }
}

// The fields of a namespace item that an extent does not have: name, path, mode, size and owners.
static void read_item_fields(GResultItem& item, FileAttributes& attrs, const std::string& sync_folder,
                             index_iface_props& props) {
  const std::string name = string_from_rkstring(get_str(item, msgf::kItemName));
  const std::string root_name = sync_folder.empty() ? std::string() : sync_folder.substr(1);
  props.name = name == root_name ? "/" : name;
  const std::string full = string_from_rkstring(get_str(item, msgf::kItemFullPath));
  if (!full.empty()) {
    // Strip the content root prefix; a text no longer than the root leaves an empty path.
    props.path = full == sync_folder ? "/" : full.substr(std::min(full.size(), sync_folder.size()));
  }
  props.mode_valid = true;
  props.mode = static_cast<uint32_t>(get_int(attrs, msgf::kAttrMode));
  props.size = get_int(item, msgf::kItemSize);
  props.uid_valid = true;
  text_to_u32(get_str(attrs, msgf::kAttrOwnerUid), &props.uid);
  props.gid_valid = true;
  text_to_u32(get_str(attrs, msgf::kAttrOwnerGid), &props.gid);
}

// The named further fields; every name that is not one of the three known ones is a custom
// property, named whole by a Solr cloud and behind the "custom_" prefix by other index servers.
static void read_extra_fields(ExtraFields& extra, bool is_solr_cloud, index_iface_props& props) {
  for (const NameValueMap& entry : *list_of<NameValueMap>(extra, msgf::kExtraFieldsEntries, false)) {
    const std::string name = get_str(entry, msgf::kNameValueName);
    std::string value = get_str(entry, msgf::kNameValueValue);
    if (name == "EXTENT_SIZE") {
      props.extent_size = text_to_ll(value);
      ZO_LOG(7, kFnExtract, "INDEX_IFACE: Debug: extent_size = [%lld] objectGuid [%s]",
             static_cast<long long>(props.extent_size), props.object_guid.c_str());
    } else if (name == "DELETED_TIME") {
      props.dtime = text_to_ll(value);  // all 64 bits, like the deletion time of the attributes
      ZO_LOG(7, kFnExtract, "INDEX_IFACE: Debug: props.dtime = [%lld] objectGuid [%s]",
             static_cast<long long>(props.dtime), props.object_guid.c_str());
    } else if (name == "LINK_TARGET") {
      props.link_target = std::move(value);
      ZO_LOG(7, kFnExtract, "INDEX_IFACE: Debug: link_target = [%s] objectGuid [%s]", props.link_target.c_str(),
             props.object_guid.c_str());
    } else if (is_solr_cloud) {
      props.custom_props[name] = std::move(value);
    } else {
      props.custom_props[name.size() > kCustomPrefixLen ? name.substr(kCustomPrefixLen) : std::string()] =
          std::move(value);
    }
  }
}

int iiface_state::extract_results_rksearch(std::vector<GResultItem>::iterator item, index_iface_props& props,
                                          bool extent_mode, const index_iface_browse_fields& fields,
                                          index_iface_time_t upper, bool keep_deleted) {
  FileAttributes empty_attrs;
  FileAttributes* found = reach<FileAttributes>(*item, msgf::kItemFileAttributes, false);
  FileAttributes& attrs = found ? *found : empty_attrs;
  const long long deleted = get_int(attrs, msgf::kAttrDeletionTime);
  if (!keep_deleted && deleted != 0 && upper >= sec_to_ns_saturated(deleted)) {
    ZO_LOG(5, kFnExtract, "INDEX_IFACE: ignoring result: real_before_time [%lld], after_time [%ld], deleted_time [%ld].",
           static_cast<long long>(upper), static_cast<long>(fields.after_time), static_cast<long>(deleted));
    return ENOENT;
  }
  if (extent_mode)
    props.extent_number = get_int(attrs, msgf::kAttrExtentNumber);
  else
    read_item_fields(*item, attrs, sync_folder, props);

  props.version_guid = string_from_rkstring(get_str(*item, msgf::kItemVersionGuid));
  props.object_guid = get_str(*item, msgf::kItemObjectGuid);
  props.parent_guid = get_str(*item, msgf::kItemParentGuid);
  // Times keep all 64 bits, so that times beyond 2038 come back as they were recorded.
  props.atime = get_int(*item, msgf::kItemAccessTime);
  props.ctime = get_int(attrs, msgf::kAttrChangeTime);
  props.mtime = get_int(*item, msgf::kItemModificationTime);
  if (deleted != 0) props.dtime = deleted;
  props.vtime = get_int(attrs, msgf::kAttrVersionTime);
  props.extent_present = get_int(attrs, msgf::kAttrExtentPresent) != 0 ? 1 : 0;
  props.is_extent = extent_mode ? 1 : 0;
  props.opaque1 = static_cast<uint32_t>(get_int(*item, msgf::kItemCarried1));
  props.opaque2 = get_int(*item, msgf::kItemCarried2);
  props.opaque3 = get_int(*item, msgf::kItemCarried3);
  if (is_set(attrs, msgf::kAttrExtendedAttrs)) {
    props.xattr = get_str(attrs, msgf::kAttrExtendedAttrs);
    ZO_LOG(7, kFnExtract, "INDEX_IFACE: Debug: [xattr] value [%s]", props.xattr.c_str());
  }
  ExtraFields* extra = reach<ExtraFields>(*item, msgf::kItemExtraFields, false);
  if (extra) read_extra_fields(*extra, is_solr_cloud, props);
  return 0;
}

// --- The common procedure of the six kinds.

rksearch_context iiface_state::rksearch_ctx() const {
  rksearch_context ctx;
  ctx.subclient_id = subclient_id;
  ctx.cloud_id = cloud_id;
  ctx.sync_user = sync_user;
  ctx.is_solr_cloud = is_solr_cloud;
  ctx.sync_folder = sync_folder;
  ctx.case_sensitive = caseSensitiveSearch;
  return ctx;
}

int iiface_state::run_find_rksearch(const rksearch_kind& kind, const index_iface_browse_fields& fields,
                                   index_iface_props& props) {
  const rksearch_context ctx = rksearch_ctx();
  const index_iface_time_t upper = kind.pass_upper ? rksearch_upper_bound(fields) : 0;
  RKSearchReq req;
  bool built = false;
  std::string body;
  // A full page of hidden items: the next page may hold the visible one. A find of one row asks
  // once; the pages are bounded, so an index server that ignores the offset cannot hold a find.
  constexpr int kMostFindPages = 16;
  std::unordered_set<std::string> decided;
  // Asked for every version of its window, a find by path sees the versions that were at the path,
  // not the newer ones of the same objects elsewhere: each row that would answer is checked to be
  // its object's newest version of that time.
  const bool confirm = kind.key_source == rksearch_key_source::content_path && kind.all_versions_if_before &&
                       fields.before_time != 0;
  int r = ENOENT;
  for (int page = 0; page < (kind.find_rows > 1 ? kMostFindPages : 1); ++page) {
    // The first page is usually the kept text of the kind with the key written in.
    if (page != 0 || !request_texts.text(kind, ctx, fields, body)) {
      if (!built) build_rksearch_request(kind, ctx, fields, req);
      built = true;
      set_rksearch_start(req, static_cast<long long>(page) * kind.find_rows);
      req.serialize(body, false);
    }
    int count = 0;
    r = find_common_rksearch(body, props, count, kind.extent_mode, fields, upper, kind.keep_deleted, decided,
                             confirm);
    if (r != ENOENT || count < kind.find_rows) break;
  }
  return r;
}

int iiface_state::run_browse_rksearch(const rksearch_kind& kind, const index_iface_browse_fields& fields,
                                     std::list<index_iface_props*>& items) {
  RKSearchReq req;
  const index_iface_time_t upper = build_rksearch_request(kind, rksearch_ctx(), fields, req);
  int count = 0;
  const int r = browse_common_rksearch(req, items, count, kind.extent_mode, fields, upper, kind.keep_deleted);
  if (r != 0) delete_browse_memory(items);
  return r;
}

int iiface_state::find_by_guid_rksearch(const index_iface_browse_fields& fields, index_iface_props& props) {
  return run_find_rksearch(rksearch_kinds[RKS_FIND_BY_GUID], fields, props);
}

int iiface_state::find_by_path_rksearch(const index_iface_browse_fields& fields, index_iface_props& props) {
  int r = run_find_rksearch(rksearch_kinds[RKS_FIND_BY_PATH], fields, props);
  if (r == 0) props.path = fields.path ? fields.path : "";
  return r;
}

int iiface_state::browse_by_guid_rksearch(const index_iface_browse_fields& fields,
                                         std::list<index_iface_props*>& items) {
  return run_browse_rksearch(rksearch_kinds[RKS_BROWSE_BY_GUID], fields, items);
}

int iiface_state::browse_by_path_rksearch(const index_iface_browse_fields& fields,
                                         std::list<index_iface_props*>& items) {
  return run_browse_rksearch(rksearch_kinds[RKS_BROWSE_BY_PATH], fields, items);
}

int iiface_state::browse_file_extents_rksearch(const index_iface_browse_fields& fields,
                                              std::list<index_iface_props*>& items) {
  return run_browse_rksearch(rksearch_kinds[RKS_BROWSE_FILE_EXTENTS], fields, items);
}

int iiface_state::browse_extents_not_backedup_rksearch(std::list<index_iface_props*>& items) {
  const index_iface_browse_fields no_selector;
  return run_browse_rksearch(rksearch_kinds[RKS_BROWSE_EXTENTS_NOT_BACKEDUP], no_selector, items);
}
