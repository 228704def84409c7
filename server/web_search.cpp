/*
 * Turns a serialized search request into a StoreQuery, runs it on the store and serializes the
 * rows found, or one error. Parsing goes in a fixed order: the subclient with its user and cloud,
 * then the filter groups, the query groups and last the processing options, stopping at the first
 * refusal. The helpers that can refuse return an empty string for success and otherwise the
 * reason, which ends up as the text of the error response. They share the one StoreQuery and fill
 * it as they go, so after a refusal it is half filled and must not be searched.
 */
#include "web_search.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "message_access.h"
#include "message_types.h"

namespace iiface_server {
namespace {

using namespace Tz8ContentIndexing;

// Both limits are inclusive: read_processing accepts exactly 100000 rows and refuses 100001.
constexpr int64_t kMaxRows = 100000;
constexpr int64_t kMaxStart = 1000000000;

// Reads a decimal number and writes *out only on success. The length limit of 20 is that of the
// longest int64, "-9223372036854775808". The empty string is refused up front because strtoll
// would read it as 0 and leave end on the terminator, which looks like success.
bool to_int64(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would refuse a good
  // number. With the reset, "9223372036854775808" is refused through ERANGE and "12x" because end
  // stops at the x.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool equals_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Reads the filters of one FieldValue into the query.
class FilterReader {
 public:
  // Borrows the query, which must outlive the reader. State that spans several filters lives in
  // the query and not here.
  explicit FilterReader(StoreQuery* q) : q_(q) {}

  // Dispatches on the field name, with each handler checking the operator and the number of values
  // for itself. A field without a value list is handed on with an empty one, which every handler
  // refuses.
  std::string read(FieldValue& field) {
    std::string name = get_str(field, msgf::kFieldValueName);
    int64_t op = get_int(field, msgf::kFieldValueOp);
    // The values are read in place: the request is read once and dropped.
    static const std::vector<std::string> kNone;
    // Points at the static empty list until a real one is found, so the reference taken below is
    // valid in both cases.
    const std::vector<std::string>* items = &kNone;
    if (CNMessageBase* list = nested<ValueList>(field, msgf::kFieldValueValues, false))
      items = list->getliststring(msgf::kValueListItems.f1, msgf::kValueListItems.f2, msgf::kValueListItems.cls,
                                  msgf::kValueListItems.fid, true);
    const std::vector<std::string>& values = *items;
    if (name == "CONTENTID") return key(&q_->content_id, name, op, values);
    if (name == "EXACT_PATH") return key(&q_->exact_path, name, op, values);
    if (name == "PARENT_GUID") return key(&q_->parent_guid, name, op, values);
    if (name == "BROWSE_PATH") return key(&q_->browse_path, name, op, values);
    if (name == "AFILEID") return not_backed_up(op, values);
    if (name == "VTIME_SEC") return range(op, values);
    if (name == "IS_VISIBLE") return visible(op, values);
    if (name == "DATA_TYPE") return codes(&q_->data_types, name, op, values);
    if (name == "CISTATE") return codes(&q_->cistates, name, op, values);
    // An unknown field is an error and is not skipped, since dropping a filter would return more
    // rows than were asked for.
    return "unsupported filter field [" + name + "]";
  }

 private:
  // Fills a slot that can hold one value only. A second filter on the same field is refused, as it
  // would otherwise silently replace the first, even when the two come from different groups.
  std::string key(std::optional<std::string>* slot, const std::string& name, int64_t op,
                  const std::vector<std::string>& values) {
    if (op != IRBooleanOperator_EQUALS || values.size() != 1)
      return "filter [" + name + "] needs operator 2 and one value";
    if (*slot) return "filter [" + name + "] given twice";
    *slot = values[0];
    return "";
  }
  std::string not_backed_up(int64_t op, const std::vector<std::string>& values) {
    if (op != IRBooleanOperator_NOT || values.size() != 1 || values[0] != "*")
      return "filter [AFILEID] is served only as operator 4 with the value *";
    q_->not_backed_up = true;
    return "";
  }
  // Adds one pair of bounds per filter, so repeated filters accumulate instead of being refused.
  // With a single value front() and back() are the same element: "500" gives the pair (500, 500),
  // while "100","200" gives (100, 200).
  std::string range(int64_t op, const std::vector<std::string>& values) {
    int64_t lo = 0, hi = 0;
    // The size test has to come first: front() and back() on an empty vector are undefined, and
    // the && chain stops before reaching them.
    bool ok = op == IRBooleanOperator_EQUALS && (values.size() == 1 || values.size() == 2) &&
              to_int64(values.front(), &lo) && to_int64(values.back(), &hi);
    if (!ok) return "filter [VTIME_SEC] needs operator 2 and one or two numbers";
    q_->vtime_sec_ranges.emplace_back(lo, hi);
    return "";
  }
  std::string visible(int64_t op, const std::vector<std::string>& values) {
    if (op != IRBooleanOperator_EQUALS || values.size() != 1 ||
        (values[0] != "true" && values[0] != "false"))
      return "filter [IS_VISIBLE] needs operator 2 and true or false";
    // Only "false" changes the query; "true" is accepted and leaves it as it was.
    if (values[0] == "false") q_->none_visible = true;
    return "";
  }
  std::string codes(std::optional<std::vector<int64_t>>* slot, const std::string& name, int64_t op,
                    const std::vector<std::string>& values) {
    if (op != IRBooleanOperator_SET || values.empty() || values.size() > 1000)
      return "filter [" + name + "] needs operator 0 and 1 to 1000 values";
    if (*slot) return "filter [" + name + "] given twice";
    // The numbers are collected apart and moved into the slot once all have parsed, so a bad value
    // leaves the slot unset.
    std::vector<int64_t> parsed(values.size());
    for (size_t k = 0; k < values.size(); ++k)
      if (!to_int64(values[k], &parsed[k])) return "filter [" + name + "] has a value that is not a number";
    *slot = std::move(parsed);
    return "";
  }

  StoreQuery* q_;
};

// Reads the processing options (paging, versions, sorting, grouping, case, extents).
std::string read_option(const std::string& name, const std::string& value, StoreQuery* q) {
  // Anything other than "true" in some letter case, the empty string included, counts as no for
  // the three switches below.
  bool yes = equals_nocase(value, "true");
  if (name == "ENABLE_ALL_VERSIONS") q->all_versions = yes;
  else if (name == "CASE_INSENSITIVE") q->case_insensitive = yes;
  else if (name == "ENABLE_EXTENT_SEARCH") q->extents = yes;
  else if (name == "SORTFIELD") {
    if (value == "VERSION_TIME") q->sort = StoreQuery::Sort::kVersionTime;
    else if (value == "EXTENT_NUMBER") q->sort = StoreQuery::Sort::kExtentNumber;
    else if (value == "FILE_NAME") q->sort = StoreQuery::Sort::kName;
    else return "unsupported SORTFIELD [" + value + "]";
  } else if (name == "SORT_STYLE") {
    if (equals_nocase(value, "desc") || equals_nocase(value, "descending")) q->sort_desc = true;
    else if (equals_nocase(value, "asc") || equals_nocase(value, "ascending")) q->sort_desc = false;
    else return "unsupported SORT_STYLE [" + value + "]";
  } else if (name == "GROUP_RESULTS_BY") {
    // EXTENT_NUMBER must match exactly, whereas the path grouping is recognised by prefix alone:
    // rfind with position 0 can match only at the start, so whatever follows "rkurl_" is not
    // looked at.
    if (value == "EXTENT_NUMBER") q->group = StoreQuery::Group::kExtentNumber;
    else if (value.rfind("rkurl_", 0) == 0 || value.rfind("FilePathHash_", 0) == 0) q->group = StoreQuery::Group::kPath;
    else return "unsupported GROUP_RESULTS_BY [" + value + "]";
  } else if (name == "SORT_GROUPS_BY") {
    // Checked but not stored: the single accepted value needs no field in the query.
    if (value != "VERSION_TIME") return "unsupported SORT_GROUPS_BY [" + value + "]";
  } else if (name == "SORT_ORDER_GROUPS_BY") {
    // Groups keep their newest versions; only that order is served.
    if (!equals_nocase(value, "desc") && !equals_nocase(value, "descending"))
      return "unsupported SORT_ORDER_GROUPS_BY [" + value + "]";
  } else if (name == "GROUP_LIMIT") {
    // The number is written straight into the query before its range is checked, so a refused
    // limit such as 0 stays there. Callers must drop the query on error.
    if (!to_int64(value, &q->group_limit) || q->group_limit < 1 || q->group_limit > 1000)
      return "GROUP_LIMIT must be 1 to 1000";
  }
  // Every other option (highlighting, facets, field lists, ...) does not change what is found.
  return "";
}

// Runs each field of each group through the same reader and returns the first error. A group
// without a clause adds nothing and is skipped, as is an empty list of groups.
std::string read_groups(CNMessageBase& criteria, const FieldAddr& addr, FilterReader* filters) {
  for (RKSearchGroup& group : list_of<RKSearchGroup>(criteria, addr)) {
    CNMessageBase* clause = nested<FilterClause>(group, msgf::kGroupClause, false);
    if (!clause) continue;
    for (FieldValue& field : list_of<FieldValue>(*clause, msgf::kClauseFields)) {
      std::string err = filters->read(field);
      if (!err.empty()) return err;
    }
  }
  return "";
}

// The subclient of the security group, checked against the user and the cloud of the request.
std::string read_scope(const ServerConfig& config, RKSearchReq& req, CNMessageBase& criteria,
                       StoreQuery* q, int* code) {
  *code = kSearchBadRequest;
  auto& groups = list_of<RKVeridonSecurityGroup>(criteria, msgf::kCriteriaSecurityGroups);
  if (groups.empty()) return "no security group";
  const FieldAddr& a = msgf::kSecurityGroupSubclients;
  std::vector<int>* subclients = groups[0].getlistint(a.f1, a.f2, a.cls, a.fid, true);
  if (subclients->size() != 1) return "the security group must name one subclient";
  // Request ids arrive as 32-bit ints, so shares are matched on the low 32 bits taken as unsigned.
  // An entry of -1 is compared, and reported, as 4294967295.
  uint32_t low = static_cast<uint32_t>((*subclients)[0]);
  const ShareEntry* share = nullptr;
  for (const ShareEntry& s : config.shares)
    if (static_cast<uint32_t>(s.subclient_id) == low) share = &s;
  *code = kSearchNotAllowed;
  if (!share) return "unknown subclient " + std::to_string(low);
  // A missing user is refused in the same way as a wrong one; the null test must precede the read
  // of the name.
  CNMessageBase* user = nested<RequestUser>(req, msgf::kSearchReqUser, false);
  if (!user || get_str(*user, msgf::kRequestUserName) != share->user)
    return "the user may not search subclient " + std::to_string(share->subclient_id);
  auto& servers = list_of<CIServer>(req, msgf::kSearchReqCiServers);
  if (servers.size() != 1 || get_int(servers[0], msgf::kCIServerCloud) != share->cloud_id)
    return "subclient " + std::to_string(share->subclient_id) + " is not on the cloud asked for";
  // Stores the id from the configuration, not the number in the request, and only after the user
  // and cloud checks have passed.
  q->subclient = share->subclient_id;
  return "";
}

// Paging is checked before the options are read, so a bad row count is reported ahead of a bad
// option. Zero rows is a valid request. An option given twice takes its later value.
std::string read_processing(RKSearchReq& req, StoreQuery* q) {
  CNMessageBase* info = nested<SearchProcessingInfo>(req, msgf::kSearchReqProcessingInfo, false);
  if (!info) return "no processing info";
  q->rows = get_int(*info, msgf::kProcessingInfoRows);
  q->start = get_int(*info, msgf::kProcessingInfoStart);
  if (q->rows < 0 || q->rows > kMaxRows) return "rows must be 0 to " + std::to_string(kMaxRows);
  if (q->start < 0 || q->start > kMaxStart) return "start out of range";
  for (SearchParameters& p : list_of<SearchParameters>(*info, msgf::kProcessingInfoParams)) {
    std::string err = read_option(get_str(p, msgf::kSearchParamName), get_str(p, msgf::kSearchParamValue), q);
    if (!err.empty()) return err;
  }
  return "";
}

void add_extra(CNMessageBase& extra, const std::string& name, const std::string& value) {
  NameValueMap entry;
  set_str(entry, msgf::kNameValueName, name);
  set_str(entry, msgf::kNameValueValue, value);
  list_of<NameValueMap>(extra, msgf::kExtraFieldsEntries).push_back(std::move(entry));
}

// Builds one result from one stored row. Values the row marks as absent are either left out or
// sent as 0, depending on the field, and cloud changes only the extra fields.
GResultItem result_item(const StoredItem& it, bool cloud) {
  GResultItem item;
  set_str(item, msgf::kItemFullPath, it.full_path);
  set_str(item, msgf::kItemName, it.leaf_name);
  set_str(item, msgf::kItemObjectGuid, it.object_guid);
  set_str(item, msgf::kItemVersionGuid, it.version_guid);
  set_str(item, msgf::kItemParentGuid, it.parent_guid);
  set_int(item, msgf::kItemSize, it.size);
  set_int(item, msgf::kItemAccessTime, it.atime);
  set_int(item, msgf::kItemModificationTime, it.mtime);
  CNMessageBase* attrs = nested<FileAttributes>(item, msgf::kItemFileAttributes, true);
  // A negative id means there is none to report, so the attribute is left out; 0 is a real id and
  // is sent as "0".
  if (it.uid >= 0) set_str(*attrs, msgf::kAttrOwnerUid, std::to_string(it.uid));
  if (it.gid >= 0) set_str(*attrs, msgf::kAttrOwnerGid, std::to_string(it.gid));
  set_int(*attrs, msgf::kAttrMode, it.mode);
  // Zero and negative values alike go out as 0, as with the deletion time below, so a reader never
  // sees a negative marker.
  set_int(*attrs, msgf::kAttrExtentPresent, it.extent_present > 0 ? it.extent_present : 0);
  set_int(*attrs, msgf::kAttrChangeTime, it.ctime);
  if (!it.xattr.empty()) set_str(*attrs, msgf::kAttrExtendedAttrs, it.xattr);
  set_int(*attrs, msgf::kAttrExtentNumber, it.extent_number);
  set_int(*attrs, msgf::kAttrVersionTime, it.vtime);
  set_int(*attrs, msgf::kAttrDeletionTime, it.dtime > 0 ? it.dtime : 0);
  CNMessageBase* extra = nested<ExtraFields>(item, msgf::kItemExtraFields, true);
  // Only -1 suppresses this entry: a size of 0 is still reported as "0".
  if (it.extent_size != -1) add_extra(*extra, "EXTENT_SIZE", std::to_string(it.extent_size));
  if (!cloud && it.dtime > 0) add_extra(*extra, "DELETED_TIME", std::to_string(it.dtime));
  if (!it.link_target.empty()) add_extra(*extra, "LINK_TARGET", it.link_target);
  // The prefix depends on the kind of server: a property "color" is sent as "cust_color" when
  // cloud is true and as "custom_color" otherwise.
  for (const auto& kv : it.custom_props) add_extra(*extra, (cloud ? "cust_" : "custom_") + kv.first, kv.second);
  return item;
}

}  // namespace

std::string parse_search_request(const ServerConfig& config, const std::string& request,
                                 StoreQuery* query, int* code) {
  RKSearchReq req;
  *code = kSearchBadRequest;
  if (req.unserialize(request) != 0) return "the search request cannot be read";
  CNMessageBase* criteria = nested<SearchCriteria>(req, msgf::kSearchReqCriteria, false);
  if (!criteria) return "no search criteria";
  // The scope comes before any filter, so a user without access gets the not-allowed code and
  // learns nothing about the rest of the request. read_scope leaves that code set even when it
  // succeeds, hence the reset after it.
  std::string err = read_scope(config, req, *criteria, query, code);
  if (!err.empty()) return err;
  *code = kSearchBadRequest;
  FilterReader filters(query);
  err = read_groups(*criteria, msgf::kCriteriaFilterGroups, &filters);
  // Both kinds of group go through one reader into one query, so their filters are combined. Each
  // step runs only while err is empty, which keeps the first reason.
  if (err.empty()) err = read_groups(*criteria, msgf::kCriteriaQueryGroups, &filters);
  if (err.empty()) err = read_processing(req, query);
  return err;
}

std::string search_error_response(int code, const std::string& text) {
  RKSearchResp resp;
  Error error;
  set_int(error, msgf::kErrorCode, code);
  set_str(error, msgf::kErrorText, text);
  list_of<Error>(resp, msgf::kSearchRespErrors).push_back(std::move(error));
  std::string out;
  resp.serialize(out, false);  // result not examined: serializing a built message cannot fail
  return out;
}

std::string run_web_search(const ServerConfig& config, Store& store, const std::string& request,
                           std::string* refused) {
  StoreQuery query;
  int code = 0;
  *refused = parse_search_request(config, request, &query, &code);
  // Returning here keeps a half-filled query away from the store. The code was set by the parser,
  // while a failed search below has its own.
  if (!refused->empty()) return search_error_response(code, *refused);
  std::vector<StoredItem> found;
  *refused = store.search(query, &found);
  if (!refused->empty()) return search_error_response(kSearchStoreFailed, *refused);
  // The pointer is used without a null test because read_scope copied this id from an entry of the
  // same configuration; pass the same config to both steps.
  bool cloud = config.by_subclient(query.subclient)->server_kind == 5;
  RKSearchResp resp;
  CNMessageBase* results = nested<ResultSet>(resp, msgf::kSearchRespResults, true);
  // The list lives inside resp, so the items pushed here are part of the message when it is
  // serialized. They keep the order in which the store returned the rows, and an empty result
  // still gives a response with a result set.
  auto& items = list_of<GResultItem>(*results, msgf::kResultSetItems);
  items.reserve(found.size());
  for (const StoredItem& it : found) items.push_back(result_item(it, cloud));
  std::string out;
  resp.serialize(out, false);  // result not examined: serializing a built message cannot fail
  return out;
}

}  // namespace iiface_server
