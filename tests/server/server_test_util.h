// Helpers of the server's tests: collect lines, search requests as the library builds them, and
// search responses read back as plain records.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "message_access.h"
#include "message_types.h"
#include "ref_server.h"
#include "server.h"

namespace server_test {

using namespace Tz8ContentIndexing;
using iiface_server::get_int;
using iiface_server::get_str;
using iiface_server::list_of;
using iiface_server::nested;
using iiface_server::set_int;
using iiface_server::set_str;

// One collect-form entry line, tag by tag: Line("ADD").tag("VGID", "v1")...str().
class Line {
 public:
  explicit Line(const std::string& op) {
    text_ = "*??|<" + op + ">";
    if (op == "ADD") text_ += "|<SHOW>";
  }
  // Values are written without escaping, so a bar or a newline inside one would change the
  // structure of the line. Tags keep the order of the calls.
  Line& tag(const std::string& name, const std::string& value) {
    text_ += "|<" + name + ">" + value;
    return *this;
  }
  Line& tag(const std::string& name, long long value) { return tag(name, std::to_string(value)); }
  // The closing bar and newline are added to the returned copy only, so more tags may follow after
  // a call. The conversion below lets a Line be passed where a string is expected, but joining two
  // lines with + still needs str().
  std::string str() const { return text_ + "|\n"; }
  operator std::string() const { return str(); }

 private:
  std::string text_;
};

constexpr long long kSec = 1000000000LL;

// An ADD of a namespace item at version time t seconds.
inline Line add_item(const std::string& version, const std::string& object, const std::string& parent,
                     const std::string& leaf, long long t, unsigned mode = 0100644) {
  // The mask 0170000 isolates the file type: 0100644 gives 0100000 and OTYP 1, 040755 gives
  // 0040000 and OTYP 4, and a link's 0120777 matches neither and goes without. Size 42, uid 1000
  // and gid 100 are fixed values that tests compare against; DTIM 0 says not deleted.
  Line l("ADD");
  l.tag("VTIM", t * kSec).tag("VTMS", t).tag("ADDV", "1").tag("VGID", version).tag("BAP", object);
  l.tag("EPG", parent);
  if ((mode & 0170000) == 0100000) l.tag("OTYP", 1);
  if ((mode & 0170000) == 0040000) l.tag("OTYP", 4);
  l.tag("FS", 42).tag("MODE", mode).tag("UID", 1000).tag("GID", 100);
  l.tag("ATIME", t).tag("CTIME", t).tag("MTIME", t).tag("DTIM", 0).tag("LFN", leaf);
  return l;
}
inline Line add_dir(const std::string& version, const std::string& object, const std::string& parent,
                    const std::string& leaf, long long t) {
  return add_item(version, object, parent, leaf, t, 040755);
}

// A search request as the library's builders make it; key filters and options added by the test.
class Search {
 public:
  // With defaults, the state clause, IS_VISIBLE true and DATA_TYPE 1 to 8 that every library
  // request carries.
  explicit Search(const iiface_test::ShareConfig& share, bool defaults = true, int rows = 1000) {
    set_int(req_, msgf::kSearchReqNumeric, 4);
    // criteria_ and info_ point to sections inside req_, created here once. The later calls to
    // filter, option, start and rows write through them, so they act on the message that xml()
    // serializes.
    criteria_ = nested<SearchCriteria>(req_, msgf::kSearchReqCriteria, true);
    CNMessageBase* kw = nested<KeywordQuery>(*criteria_, msgf::kCriteriaKeyword, true);
    set_str(*kw, msgf::kKeywordText, "*");
    set_int(*kw, msgf::kKeywordNumeric, 2);
    RKVeridonSecurityGroup sg;
    const FieldAddr& a = msgf::kSecurityGroupSubclients;
    // The subclient and the user name set below both come from the share passed in. A test gets a
    // mismatched pair by changing one of them in its ShareConfig.
    sg.getlistint(a.f1, a.f2, a.cls, a.fid, true)->push_back(static_cast<int>(share.subclient_id));
    FieldValue sub;
    set_str(sub, msgf::kFieldValueName, "SubClient");
    list_of<FieldValue>(sg, msgf::kSecurityGroupFields).push_back(sub);
    list_of<RKVeridonSecurityGroup>(*criteria_, msgf::kCriteriaSecurityGroups).push_back(sg);
    CIServer ci;
    set_int(ci, msgf::kCIServerCloud, share.cloud_id);
    list_of<CIServer>(req_, msgf::kSearchReqCiServers).push_back(ci);
    set_str(*nested<RequestUser>(req_, msgf::kSearchReqUser, true), msgf::kRequestUserName, share.user);
    info_ = nested<SearchProcessingInfo>(req_, msgf::kSearchReqProcessingInfo, true);
    set_int(*info_, msgf::kProcessingInfoRows, rows);
    set_int(*info_, msgf::kProcessingInfoStart, 0);
    // A test that wants its own state, visibility or type clause must switch the defaults off,
    // since filter adds to what is there and replaces nothing.
    if (!defaults) return;
    filter("CISTATE", 0, {"0", "1", "2", "12", "13", "14", "15", "16", "17", "1014", "1016", "2016", "3334", "3335"},
           msgf::kCriteriaFilterGroups);
    filter("IS_VISIBLE", 2, {"true"});
    filter("DATA_TYPE", 0, {"1", "2", "3", "4", "5", "6", "7", "8"});
  }
  Search& filter(const std::string& name, int op, const std::vector<std::string>& values,
                 const FieldAddr& groups = msgf::kCriteriaQueryGroups) {
    // The first call on a group list creates its group, and later calls reuse list[0], so all
    // filters land in one clause. A name given twice stays as two entries, which the repeated key
    // case depends on. The state clause goes to a different group list than the rest.
    FieldValue fv;
    set_str(fv, msgf::kFieldValueName, name);
    set_int(fv, msgf::kFieldValueOp, op);
    CNMessageBase* vl = nested<ValueList>(fv, msgf::kFieldValueValues, true);
    const FieldAddr& a = msgf::kValueListItems;
    *vl->getliststring(a.f1, a.f2, a.cls, a.fid, true) = values;
    auto& list = list_of<RKSearchGroup>(*criteria_, groups);
    if (list.empty()) {
      RKSearchGroup g;
      set_int(g, msgf::kGroupNumeric, 2);
      set_int(*nested<FilterClause>(g, msgf::kGroupClause, true), msgf::kClauseNumeric, 2);
      list.push_back(std::move(g));
    }
    list_of<FieldValue>(*nested<FilterClause>(list[0], msgf::kGroupClause, true), msgf::kClauseFields).push_back(fv);
    return *this;
  }
  Search& key(const std::string& name, const std::string& value) { return filter(name, 2, {value}); }
  // Both bounds travel as two values of a single VTIME_SEC field, in seconds, lower one first.
  Search& window(long long lower_sec, long long upper_sec) {
    return filter("VTIME_SEC", 2, {std::to_string(lower_sec), std::to_string(upper_sec)});
  }
  Search& option(const std::string& name, const std::string& value) {
    SearchParameters p;
    set_str(p, msgf::kSearchParamName, name);
    set_str(p, msgf::kSearchParamValue, value);
    list_of<SearchParameters>(*info_, msgf::kProcessingInfoParams).push_back(p);
    return *this;
  }
  // The offset overwrites the 0 from the constructor. Like rows, it takes a wide signed number and
  // checks nothing, so tests can send values such as -1 or 1LL << 40 that a server has to refuse.
  Search& start(long long s) {
    set_int(*info_, msgf::kProcessingInfoStart, s);
    return *this;
  }
  Search& rows(long long r) {
    set_int(*info_, msgf::kProcessingInfoRows, r);
    return *this;
  }
  RKSearchReq& message() { return req_; }
  std::string xml() const {
    std::string out;
    req_.serialize(out, false);
    return out;
  }

 private:
  RKSearchReq req_;
  CNMessageBase* criteria_;
  CNMessageBase* info_;
};

// One result item, read back.
struct Found {
  // Only vtime is in nanoseconds; mtime and dtime are in seconds. Numbers stay 0 and strings empty
  // when an item has no attribute section, so a 0 may also mean "not sent".
  std::string full_path, name, object_guid, version_guid, parent_guid, uid, gid, xattr;
  long long size = 0, mode = 0, vtime = 0, dtime = 0, extent_number = 0, extent_present = 0, mtime = 0;
  std::map<std::string, std::string> extra;
};
struct Answer {
  int parse_result = 0;
  std::vector<std::pair<long long, std::string>> errors;
  std::vector<Found> items;
};

inline Answer read_answer(const std::string& xml) {
  Answer a;
  RKSearchResp resp;
  // The parse result is stored and not acted on, so a caller that expects damaged or unusual
  // answers has to compare it with 0 itself.
  a.parse_result = resp.unserialize(xml);
  for (Error& e : list_of<Error>(resp, msgf::kSearchRespErrors))
    a.errors.emplace_back(get_int(e, msgf::kErrorCode), get_str(e, msgf::kErrorText));
  // Passing false looks the section up without creating it. An answer without results, such as an
  // error list, leaves here with its errors filled and no items.
  CNMessageBase* rs = nested<ResultSet>(resp, msgf::kSearchRespResults, false);
  if (!rs) return a;
  for (GResultItem& it : list_of<GResultItem>(*rs, msgf::kResultSetItems)) {
    Found f;
    f.full_path = get_str(it, msgf::kItemFullPath);
    f.name = get_str(it, msgf::kItemName);
    f.object_guid = get_str(it, msgf::kItemObjectGuid);
    f.version_guid = get_str(it, msgf::kItemVersionGuid);
    f.parent_guid = get_str(it, msgf::kItemParentGuid);
    f.size = get_int(it, msgf::kItemSize);
    f.mtime = get_int(it, msgf::kItemModificationTime);
    // Attributes and extra fields are optional for each item. If one name occurs twice among the
    // extra fields, the later value wins.
    if (CNMessageBase* at = nested<FileAttributes>(it, msgf::kItemFileAttributes, false)) {
      f.uid = get_str(*at, msgf::kAttrOwnerUid);
      f.gid = get_str(*at, msgf::kAttrOwnerGid);
      f.mode = get_int(*at, msgf::kAttrMode);
      f.vtime = get_int(*at, msgf::kAttrVersionTime);
      f.dtime = get_int(*at, msgf::kAttrDeletionTime);
      f.extent_number = get_int(*at, msgf::kAttrExtentNumber);
      f.extent_present = get_int(*at, msgf::kAttrExtentPresent);
      f.xattr = get_str(*at, msgf::kAttrExtendedAttrs);
    }
    if (CNMessageBase* ex = nested<ExtraFields>(it, msgf::kItemExtraFields, false))
      for (NameValueMap& nv : list_of<NameValueMap>(*ex, msgf::kExtraFieldsEntries))
        f.extra[get_str(nv, msgf::kNameValueName)] = get_str(nv, msgf::kNameValueValue);
    a.items.push_back(std::move(f));
  }
  return a;
}

}  // namespace server_test
