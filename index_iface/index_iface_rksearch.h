// Remote search: the search requests sent to the index server's web search, their execution over the
// host's HTTP client pool, and the table that tells the six query kinds apart.
//
// Building a request sends nothing; RunHTTPQuery performs one exchange with one retry. The
// interface's own *_rksearch members (iiface_state.h) run the common procedure of this file for their
// kind. Message fields are addressed only through the shared table of host/message_fields.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "field_access.h"
#include "iiface_state.h"
#include "message_fields.h"
#include "message_types.h"

class CurlWrapperCache;

// The library's accessors for nested messages and lists, beside the scalar ones of field_access.h.
// reach always yields a message: a field that is absent or of another kind comes back as an empty one.
namespace rkmsg {
// The nested message of type T in the field. filling true: building a message (the nested object
// exists afterwards); false: reading one. Null only when the message service yields none.
template <class T>
T* reach(CNMessageBase& m, const FieldAddr& a, bool filling) {
  CNMessageBase** p = m.getObjectAccessor(true, filling, a.f1, a.f2, a.cls, a.fid, T::kFamily, T::kType);
  return p ? static_cast<T*>(*p) : nullptr;
}
// The nested message when the field is set, else null (reading only).
template <class T>
T* reach_if_set(CNMessageBase& m, const FieldAddr& a) {
  return is_set(m, a) ? reach<T>(m, a, false) : nullptr;
}
template <class T>
std::vector<T>* list_of(CNMessageBase& m, const FieldAddr& a, bool create) {
  return m.getlistobject<T>(a.f1, a.f2, a.cls, a.fid, create);
}
}  // namespace rkmsg

// Rows asked for per page of a browse.
constexpr int page_size = 1000;

// --- Request pieces. None reports failure.
// The skeleton of every request: state clause, keyword, security group, index server, user.
void fill_common1(Tz8ContentIndexing::RKSearchReq& req, unsigned long subclient_id, int cloud_id,
                  const std::string& sync_user);
// Appends a range filter: values lower, then upper, in decimal.
void fill_time_filter(std::vector<Tz8ContentIndexing::FieldValue>* list, const std::string& name, long long upper,
                      long long lower);
void fill_string_filter(std::vector<Tz8ContentIndexing::FieldValue>* list, const std::string& name,
                        const std::string& value, Tz8ContentIndexing::IRBooleanOperator op);
void fill_data_type(std::vector<Tz8ContentIndexing::FieldValue>* list);
void fill_is_visible(std::vector<Tz8ContentIndexing::FieldValue>* list, bool visible);
// Appends the default options and sets rows. cloud_fields: the index server is a Solr cloud.
void fill_default_search_processing_info(Tz8ContentIndexing::SearchProcessingInfo* info, int rows,
                                         bool all_versions, bool with_url, bool cloud_fields);
void fill_additional_search_processing_info(Tz8ContentIndexing::SearchProcessingInfo* info,
                                            const std::string& name, const std::string& value);

// One exchange of body with url over a pooled client, retried once after a failure of the HTTP layer.
// 0 with response filled, or a negative code (-1 when no client could be had on the first attempt).
int RunHTTPQuery(CurlWrapperCache* cache, std::string& url, std::string& body, std::string& aux,
                 std::string& response);
// 0 when the response carries no error; otherwise logs each error and returns 5 (EIO).
int index_iface_is_rksearch_error(Tz8ContentIndexing::RKSearchResp& resp);

// --- The query kinds.
enum rksearch_query {
  RKS_FIND_BY_GUID,
  RKS_FIND_BY_PATH,
  RKS_BROWSE_BY_GUID,
  RKS_BROWSE_BY_PATH,
  RKS_BROWSE_FILE_EXTENTS,
  RKS_BROWSE_EXTENTS_NOT_BACKEDUP,
  RKS_QUERY_COUNT
};

// Where the value of a kind's key filter comes from.
enum class rksearch_key_source { object_guid, content_path, any_value };

// Further processing options, appended in the order a kind lists them. Some expand to nothing:
// OPT_CASE_INSENSITIVE when paths are matched case-sensitively, OPT_GROUP_BY_PATH without before_time.
enum rksearch_option : uint8_t {
  OPT_END = 0,
  OPT_MIXED_VIEW,        // ENABLE_MIXEDVIEWSEARCH
  OPT_CASE_INSENSITIVE,  // CASE_INSENSITIVE
  OPT_EXTENT_SEARCH,     // ENABLE_EXTENT_SEARCH
  OPT_GROUP_BY_PATH,     // newest version per path
  OPT_GROUP_BY_EXTENT,   // newest version per extent number
  OPT_SORT_VTIME_DESC,
  OPT_SORT_VTIME_ASC,
  OPT_SORT_EXTENT_ASC,
};

// What tells one query kind from another; everything else is the common procedure.
struct rksearch_kind {
  const char* label;
  bool time_window;  // sends VTIME_SEC when before_time or after_time is set
  const char* key_name;
  rksearch_key_source key_source;
  Tz8ContentIndexing::IRBooleanOperator key_op;
  bool paged;                   // a browse: page_size rows per page; otherwise a find of one row
  bool all_versions_if_before;  // ENABLE_ALL_VERSIONS when before_time is set
  bool with_url;
  rksearch_option options[5];  // up to OPT_END
  bool extent_mode;
  bool keep_deleted;
  bool pass_upper;  // the extraction sees the upper bound (else 0)
  // Rows per page of a find, whose first visible item answers. A path may have been held by items
  // deleted since, and those can sort ahead of the one that holds it now.
  int find_rows = 1;
};
extern const rksearch_kind rksearch_kinds[RKS_QUERY_COUNT];

// The interface fields a request is built from.
struct rksearch_context {
  uint64_t subclient_id = 0;
  int cloud_id = 0;
  std::string sync_user;
  bool is_solr_cloud = false;
  std::string sync_folder = "/";
  bool case_sensitive = true;
};

// The query's upper time bound in nanoseconds: before_time when set, else real_before_time.
index_iface_time_t rksearch_upper_bound(const index_iface_browse_fields& fields);
// Fills req for one kind (everything but start) and returns the upper bound that the extraction of
// its results is to use.
index_iface_time_t build_rksearch_request(const rksearch_kind& kind, const rksearch_context& ctx,
                                          const index_iface_browse_fields& fields,
                                          Tz8ContentIndexing::RKSearchReq& req);
// Sets the offset of the first result asked for.
void set_rksearch_start(Tz8ContentIndexing::RKSearchReq& req, long long start);
