// Hostile search responses: well-formed answers mutated deterministically (bytes flipped, ranges cut
// or doubled, markup and extreme numbers inserted, texts truncated) are served over loopback HTTP to
// finds and browses. Every call must return one of its documented codes, leave the caller's record or
// list as the contract says, and read nothing outside a string (the sanitizer builds check that).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "canned_http_server.h"
#include "curl_pool.h"
#include "iface_peer.h"
#include "index_iface_rksearch.h"
#include "log_capture.h"
#include "props_text.h"
#include "ref_server.h"

using namespace iiface_test;
using namespace rkmsg;
using namespace Tz8ContentIndexing;

namespace {

// Appends one name and value pair to the item's extra fields. Repeated calls add further entries,
// and names are not checked for duplicates.
void add_extra(GResultItem& item, const std::string& name, const std::string& value) {
  auto* extra = reach<ExtraFields>(item, msgf::kItemExtraFields, true);
  NameValueMap nv;
  set_str(nv, msgf::kNameValueName, name);
  set_str(nv, msgf::kNameValueValue, value);
  list_of<NameValueMap>(*extra, msgf::kExtraFieldsEntries, true)->push_back(nv);
}

// Builds a complete answer item. The name is whatever follows the last slash, so "/5/d/a" gives
// "a" and "/" gives an empty name. A deleted value of 0 means a live item.
GResultItem result_item(const std::string& guid, const std::string& path, long long deleted) {
  GResultItem item;
  set_str(item, msgf::kItemFullPath, path);
  set_str(item, msgf::kItemName, path.substr(path.rfind('/') + 1));
  set_str(item, msgf::kItemObjectGuid, guid);
  set_str(item, msgf::kItemVersionGuid, guid + "-v");
  set_str(item, msgf::kItemParentGuid, "P");
  set_int(item, msgf::kItemSize, 4096);
  set_int(item, msgf::kItemAccessTime, 1700000000);
  set_int(item, msgf::kItemModificationTime, 1700000001);
  set_int(item, msgf::kItemCarried1, 11);
  set_int(item, msgf::kItemCarried2, 22);
  set_int(item, msgf::kItemCarried3, 33);
  auto* attrs = reach<FileAttributes>(item, msgf::kItemFileAttributes, true);
  set_str(*attrs, msgf::kAttrOwnerUid, "1000");
  set_str(*attrs, msgf::kAttrOwnerGid, "100");
  set_int(*attrs, msgf::kAttrMode, 0100644);
  set_int(*attrs, msgf::kAttrExtentPresent, 1);
  set_int(*attrs, msgf::kAttrChangeTime, 1700000002);
  set_str(*attrs, msgf::kAttrExtendedAttrs, "user.k=v");
  set_int(*attrs, msgf::kAttrExtentNumber, 3);
  set_int(*attrs, msgf::kAttrVersionTime, 1700000000123456789LL);
  // A live item has no deletion attribute at all, while the DELETED_TIME extra field is present
  // either way and then reads "0".
  if (deleted) set_int(*attrs, msgf::kAttrDeletionTime, deleted);
  add_extra(item, "EXTENT_SIZE", "65536");
  add_extra(item, "DELETED_TIME", deleted ? std::to_string(deleted) : "0");
  add_extra(item, "LINK_TARGET", "/target");
  // The reader strips the prefix "custom_", so this one arrives as the property "color". The next
  // name, "cust", is shorter than the prefix and ends up under an empty key.
  add_extra(item, "custom_color", "red");
  add_extra(item, "cust", "short name");
  return item;
}

// Items and errors are independent, so one answer can hold both. Two errors get the codes 22 and
// 23. The result set is present even when there are no items.
std::string response_text(const std::vector<GResultItem>& items, int errors) {
  RKSearchResp resp;
  for (int i = 0; i < errors; ++i) {
    Error e;
    set_int(e, msgf::kErrorCode, 22 + i);
    set_str(e, msgf::kErrorText, "bad request " + std::to_string(i));
    list_of<Error>(resp, msgf::kSearchRespErrors, true)->push_back(e);
  }
  auto* results = reach<ResultSet>(resp, msgf::kSearchRespResults, true);
  *list_of<GResultItem>(*results, msgf::kResultSetItems, true) = items;
  std::string xml;
  resp.serialize(xml, false);
  return xml;
}

// The four starting points are a single live item, several items with the root path and extreme
// deletion times, an item accompanied by errors, and an empty answer.
std::vector<std::string> seed_responses() {
  return {
      response_text({result_item("A", "/5/d/a", 0)}, 0),
      response_text({result_item("A", "/5", 0), result_item("B", "/5/b", 1600000000),
                     result_item("C", "/5/c", 9223372036854775807LL), result_item("D", "/", -9223372036854775807LL)},
                    0),
      response_text({result_item("A", "/5/a", 0)}, 2),
      response_text({}, 0),
  };
}

// Positions count: mutate() takes entries 18 to 22, from "-9223372036854775808" to "-0", as its
// extreme numbers. Tokens added before them shift that range. The NUL is built with a length
// because a plain literal would end at it.
const std::vector<std::string>& hostile_tokens() {
  static const std::vector<std::string> tokens = {
      "<", ">", "&", "&amp;", "&#0;", "&#x110000;", "\"", "'", "</msg>", "</f>", "<msg family=\"14\" type=\"34\">",
      "<f a=\"1,1,1,1\" k=\"m\">", "<f a=\"17,17,250988683,10844299\" k=\"i\">", "<f a=\"2,5,0,0\" k=\"s\">",
      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>", "&e;", "<![CDATA[", "]]>",
      "-9223372036854775808", "9223372036854775807", "18446744073709551616", "99999999999999999999999", "-0",
      " ", "\t", std::string(1, '\0'), "\xff\xfe", std::string(70000, 'A'), "custom_", "DELETED_TIME",
      "EXTENT_SIZE", "k=\"lm\"", "k=\"ls\"", "k=\"li\"",
  };
  return tokens;
}

// One or two random mutations of text.
std::string mutate(std::string text, std::mt19937& rng) {
  // Gives a position from 0 to n - 1, or 0 when n is 0, where n - 1 would wrap round to a huge
  // upper bound.
  auto pick = [&rng](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int rounds = 1 + static_cast<int>(pick(2));
  for (int i = 0; i < rounds; ++i) {
    // The position may equal the text's length, which erase, insert, substr and resize all accept,
    // so an empty text left by the first round can go through the second.
    const size_t at = pick(text.size() + 1);
    // Cases 0 to 5 have one chance in nine each. The default takes the remaining three, so a third
    // of the mutations tend to keep the markup intact and reach the code behind the parser.
    switch (pick(9)) {
      case 0:
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      case 1: text.erase(at, pick(64)); break;
      // substr makes a copy first, so inserting a piece of the text into itself is well defined.
      case 2: text.insert(at, text.substr(at, pick(256))); break;
      case 3: text.insert(at, hostile_tokens()[pick(hostile_tokens().size())]); break;
      case 4: {  // an extreme number in place of one that is there
        // The search starts at a random position, possibly inside a number: starting at the 9 of
        // 4096 keeps "40" and replaces "96".
        size_t digit = text.find_first_of("0123456789", at);
        if (digit == std::string::npos) break;
        size_t end = text.find_first_not_of("0123456789", digit);
        // When the digits run to the end of the text, end is npos and the length is simply limited
        // to what is left.
        text.replace(digit, end - digit, hostile_tokens()[18 + pick(5)]);
        break;
      }
      case 5: text.resize(at); break;
      default: {  // a well-formed but hostile value in place of the content of one element
        // Everything between a '>' and the next '<' is replaced, so ">4096<" may become ">-1<".
        // Between two adjacent tags there is nothing to replace and the value is inserted.
        size_t open = text.find('>', at);
        size_t close = open == std::string::npos ? open : text.find('<', open);
        if (close == std::string::npos) break;
        static const std::vector<std::string> values = {
            "", "-1", "0", "4294967296", "-9223372036854775807", " 12abc", "abc", "+7", std::string(5000, 'x'),
            "custom_", "/5", "/", "5", "cust_*"};
        text.replace(open + 1, close - open - 1, values[pick(values.size())]);
        break;
      }
    }
  }
  return text;
}

// The code a response must produce as the message service reads it: 5 when it cannot be read whole
// or carries errors, otherwise -1 ("any success code").
int expected_failure(const std::string& text) {
  RKSearchResp resp;
  if (resp.unserialize(text) != 0) return EIO;
  // Errors outweigh items: the seed with one item and two errors is expected to fail although its
  // item is readable.
  return list_of<Error>(resp, msgf::kSearchRespErrors, false)->empty() ? -1 : EIO;
}

class ResponseFuzz : public ::testing::Test {
 protected:
  // The object is wired up through the peer instead of init(), so no start-up requests are
  // involved. The sync folder "/5" is the part taken off full paths: "/5/a" is reported as "/a".
  void SetUp() override {
    ASSERT_EQ(0, peer_.set_up_local(dir_.path() + "/journal"));
    peer_.curl_cache() = new CurlWrapperCache(4);
    peer_.search_url() = server_.base_url() + "RKWebService.svc/doWebSearch";
    peer_.sync_folder() = "/5";
  }
  // The text is captured by value because the responder runs later, on the server's thread. Every
  // request gets this same answer until the next call.
  void serve(const std::string& text) {
    server_.set_responder([text](const std::string&, const std::string&) { return canned_reply(text); });
  }

  // The server outlives the interface object, whose pool closes its keep-alive connections first.
  CannedHttpServer server_{[](const std::string&, const std::string&) { return canned_reply(""); }};
  // The order of these members matters: root_ is derived from dir_, args_ from root_, iface_ from
  // args_ and peer_ from iface_, and they are destroyed in reverse.
  TempDir dir_;
  std::string root_ = dir_.path() + "/root";
  index_iface::args args_ = index_iface_peer::make_args(root_.c_str(), "share");
  index_iface iface_{args_};
  index_iface_peer peer_{iface_};
};

TEST_F(ResponseFuzz, hostile_responses_give_documented_codes_and_keep_the_contracts) {
  ScopedLogCapture quiet(-2);  // nothing is written; the messages are not the subject here
  const std::vector<std::string> seeds = seed_responses();
  // The fixed seed makes a failing round repeatable with the same standard library. The
  // generator's state runs on through the rounds, so a single round cannot be started on its own.
  std::mt19937 rng(20261218);
  int unreadable = 0, readable = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string text = mutate(seeds[round % seeds.size()], rng);
    SCOPED_TRACE("round " + std::to_string(round));
    serve(text);
    const int must = expected_failure(text);
    peer_.is_solr_cloud() = round % 2 == 1;

    index_iface_browse_fields sel;
    sel.object_guid = "A";
    // Every third round bounds the query in time. As 3 and the number of seeds, 4, share no
    // factor, each seed is met both with and without the bound.
    sel.before_time = round % 3 == 0 ? 1700000000 : 0;
    index_iface_props props;
    // A recognisable value shows whether a failed find has replaced or reset the record, which an
    // empty record might hide.
    props.version_guid = "sentinel";
    const std::string before = props_text(props);
    const int found = iface_.find_by_guid(sel, props);
    // The check goes one way only. An unreadable answer must give EIO, but a readable one may
    // still fail, as its values can be unusable.
    if (must == EIO) {
      EXPECT_EQ(EIO, found);
    }
    EXPECT_TRUE(found == 0 || found == ENOENT || found == EIO) << found;
    if (found != 0) {
      EXPECT_EQ(before, props_text(props)) << "a failed find leaves the record alone";
    }

    for (bool not_backed_up : {false, true}) {
      // The list starts with an entry of its own, so a failing browse has something to remove
      // before the list can be found empty.
      std::list<index_iface_props*> items = {new index_iface_props()};
      const int browsed = not_backed_up ? iface_.browse_extents_not_backedup(items) : iface_.browse_by_guid(sel, items);
      if (must == EIO) {
        EXPECT_EQ(EIO, browsed);
      }
      // ENOENT is allowed for the find above but not for a browse.
      EXPECT_TRUE(browsed == 0 || browsed == EIO) << browsed;
      if (browsed != 0) {
        EXPECT_TRUE(items.empty());
      }
      for (index_iface_props* p : items) EXPECT_NE(nullptr, p);
      // Frees the entries of a successful browse; after a failure the list is already empty.
      iface_.delete_browse_memory(items);
    }
    (must == EIO ? unreadable : readable)++;
  }
  // The mutations must leave many answers readable and break many others, or the rounds prove little.
  EXPECT_GT(readable, 100);
  EXPECT_GT(unreadable, 100);
}

// With no time bound in the query, a deletion in the far future leaves the item visible and one in
// the past hides it. The largest value counted in seconds would not fit 64 bits once turned into
// nanoseconds, so a wrapped result could reverse the answer.
TEST_F(ResponseFuzz, extreme_deletion_times_neither_overflow_nor_hide_wrongly) {
  struct deletion_case {
    long long deleted;
    int result;
  } cases[] = {{9223372036854775807LL, 0}, {-9223372036854775807LL, ENOENT}, {1600000000, ENOENT}};
  for (const deletion_case& c : cases) {
    SCOPED_TRACE(c.deleted);
    serve(response_text({result_item("A", "/5/a", c.deleted)}, 0));
    index_iface_browse_fields sel;
    sel.object_guid = "A";
    index_iface_props props;
    EXPECT_EQ(c.result, iface_.find_by_guid(sel, props));
    if (c.result == 0) {
      // The extreme value comes back unchanged, not limited to some smaller maximum.
      EXPECT_EQ(c.deleted, props.dtime);
      EXPECT_EQ(65536, props.extent_size);
      EXPECT_EQ("/target", props.link_target);
      EXPECT_EQ("red", props.custom_props["color"]);
      // The empty key sorts before "color", so it is the first entry.
      EXPECT_EQ("", props.custom_props.begin()->first) << "a name no longer than the prefix gives an empty key";
    }
  }
}

TEST_F(ResponseFuzz, result_texts_of_any_length_map_without_reading_past_them) {
  // The sync folder itself maps to "/" for both path and name, whatever name was sent. "/" is
  // shorter than "/5" and gives an empty path but keeps its name "x". "/4" has the same length as
  // the folder and also gives an empty path.
  struct path_case {
    const char* full_path;
    const char* name;
    const char* path;
    const char* leaf;
  } cases[] = {
      {"/5", "5", "/", "/"}, {"/5/a", "a", "/a", "a"}, {"/", "x", "", "x"}, {"/4", "", "", ""},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.full_path);
    GResultItem item = result_item("A", c.full_path, 0);
    // Replaces the name that result_item() derived from the path, so the two can disagree.
    set_str(item, msgf::kItemName, c.name);
    serve(response_text({item}, 0));
    std::list<index_iface_props*> items;
    index_iface_browse_fields sel;
    sel.object_guid = "P";
    ASSERT_EQ(0, iface_.browse_by_guid(sel, items));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(c.path, items.front()->path);
    EXPECT_EQ(c.leaf, items.front()->name);
    iface_.delete_browse_memory(items);
  }
}

// Several matches are no error: the call returns 0 with A's values, and nothing of B may show up
// in the record.
TEST_F(ResponseFuzz, a_find_takes_only_the_first_of_several_items) {
  serve(response_text({result_item("A", "/5/a", 0), result_item("B", "/5/b", 0)}, 0));
  index_iface_browse_fields sel;
  sel.object_guid = "A";
  index_iface_props props;
  ASSERT_EQ(0, iface_.find_by_guid(sel, props));
  EXPECT_EQ("A", props.object_guid);
  EXPECT_EQ("/a", props.path);
}

// Whether to ask for another page depends on how many items the server sent, not on how many were
// kept. Counting only the 997 visible ones would end the browse after one page and lose whatever
// followed.
TEST_F(ResponseFuzz, hidden_items_count_toward_a_full_page) {
  std::vector<GResultItem> page;
  // The first three items carry a deletion time in the past and are therefore hidden.
  for (int i = 0; i < page_size; ++i)
    page.push_back(result_item("I" + std::to_string(i), "/5/i" + std::to_string(i), i < 3 ? 1600000000 : 0));
  const std::string full = response_text(page, 0), empty = response_text({}, 0);
  std::atomic<int> pages{0};  // counted on the server's thread
  // The first request gets the full page and later ones the empty page, which ends the browse. A
  // full page each time would keep it asking.
  server_.set_responder([&](const std::string&, const std::string&) { return canned_reply(pages++ == 0 ? full : empty); });
  index_iface_browse_fields sel;
  sel.object_guid = "P";
  std::list<index_iface_props*> items;
  ASSERT_EQ(0, iface_.browse_by_guid(sel, items));
  EXPECT_EQ(997u, items.size());
  EXPECT_EQ(2, pages.load()) << "1000 items came back, 3 of them hidden: the next page is asked for";
  iface_.delete_browse_memory(items);
}

}  // namespace
