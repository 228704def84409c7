// A deterministic mutation fuzzer for the XML reader of message objects: valid documents are mutated
// (bit flips, XML-significant bytes and tokens, deletions, duplications, splices, truncations) and
// read. No document may crash the reader; every document it accepts must write back to XML that reads
// again to the same fields.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cn_message.h"
#include "message_fields.h"
#include "message_types.h"

namespace {

namespace ci = Tz8ContentIndexing;

// Splits the address into the setter's argument order: both field numbers, the value, then class
// id and field id.
void set_int(CNMessageBase& m, const FieldAddr& a, long long v) { m.setint64(a.f1, a.f2, v, a.cls, a.fid); }
void set_str(CNMessageBase& m, const FieldAddr& a, const std::string& v) { m.setstring(a.f1, a.f2, v, a.cls, a.fid); }
template <class T>
T& nested(CNMessageBase& m, const FieldAddr& a) {
  // The cast relies on the accessor handing back an object of the family and type asked for, which
  // is why T's own pair travels with the address. Both flags are set so that a missing field is
  // created, and the slot can be dereferenced at once.
  return static_cast<T&>(**m.getObjectAccessor(true, true, a.f1, a.f2, a.cls, a.fid, T::kFamily, T::kType));
}
template <class T>
std::vector<T>& list(CNMessageBase& m, const FieldAddr& a) {
  // The final true asks for the list to be created when the message has none, so callers can push
  // into a fresh message straight away.
  return *m.getlistobject<T>(a.f1, a.f2, a.cls, a.fid, true);
}

std::string xml_of(const CNMessageBase& m) {
  std::string xml;
  m.serialize(xml, false);
  return xml;
}

// A starting document together with the family and type of its root. The loop needs the pair to
// build a reader that would accept the XML before mutation.
struct Seed {
  int family;
  int type;
  std::string xml;
};

// Gives the mutations a negative integer, markup characters, nested messages, message lists, a
// blank string and a string with escaped bytes to damage.
Seed search_response() {
  ci::RKSearchResp resp;
  ci::Error error;
  set_int(error, msgf::kErrorCode, -5);
  set_str(error, msgf::kErrorText, "a <b> & \"c\"");
  list<ci::Error>(resp, msgf::kSearchRespErrors).push_back(error);
  auto& items = list<ci::GResultItem>(nested<ci::ResultSet>(resp, msgf::kSearchRespResults), msgf::kResultSetItems);
  for (int i = 0; i < 2; ++i) {
    items.emplace_back();
    set_str(items.back(), msgf::kItemFullPath, "/7/d/f" + std::to_string(i));
    set_int(items.back(), msgf::kItemSize, 1LL << 40);
    auto& attrs = nested<ci::FileAttributes>(items.back(), msgf::kItemFileAttributes);
    set_str(attrs, msgf::kAttrOwnerUid, "1000");
    set_int(attrs, msgf::kAttrDeletionTime, 0);
    ci::NameValueMap nv;
    set_str(nv, msgf::kNameValueName, "custom_x");
    set_str(nv, msgf::kNameValueValue, i == 0 ? " " : "x\x01%\xff");  // the second one escaped
    list<ci::NameValueMap>(nested<ci::ExtraFields>(items.back(), msgf::kItemExtraFields), msgf::kExtraFieldsEntries)
        .push_back(nv);
  }
  return {resp.family(), resp.type(), xml_of(resp)};
}

// Adds the two kinds the response seed lacks: an integer list with -1, 0 and the largest int, and
// a string list with an empty element in the middle.
Seed search_request() {
  ci::RKSearchReq req;
  set_int(req, msgf::kSearchReqNumeric, 4);
  auto& criteria = nested<ci::SearchCriteria>(req, msgf::kSearchReqCriteria);
  ci::RKVeridonSecurityGroup security;
  security.getlistint(2, 2, msgc::kRKVeridonSecurityGroup, 0x62b5da, true)->assign({-1, 0, 2147483647});
  list<ci::RKVeridonSecurityGroup>(criteria, msgf::kCriteriaSecurityGroups).push_back(security);
  ci::FieldValue fv;
  set_str(fv, msgf::kFieldValueName, "CISTATE");
  nested<ci::ValueList>(fv, msgf::kFieldValueValues)
      .getliststring(1, 1, msgc::kValueList, 0xe59d22, true)
      ->assign({"0", "", "1016"});
  ci::RKSearchGroup group;
  list<ci::FieldValue>(nested<ci::FilterClause>(group, msgf::kGroupClause), msgf::kClauseFields).push_back(fv);
  list<ci::RKSearchGroup>(criteria, msgf::kCriteriaFilterGroups).push_back(group);
  return {req.family(), req.type(), xml_of(req)};
}

// Pieces that make a mutation likely to stay close to a readable document.
const std::vector<std::string> kTokens = {
    "<", ">", "/", "\"", "&", ";", ",", "-", "0", "9", "<msg family=\"14\" type=\"171\">", "</msg>",
    "<f a=\"1,1,1,1\" k=\"i\">1</f>", "<f a=\"2,5,3,4\" k=\"s\">", "</f>", "<v>", "</v>", "k=\"lm\"",
    "k=\"m\"", "k=\"li\"", "k=\"ls\"", "&amp;", "&#0;", "&#x41;", "&lol;", "<![CDATA[", "]]>",
    "<!DOCTYPE m [<!ENTITY e \"x\">]>", "<!--", "-->", "<?xml version=\"1.0\"?>", "9223372036854775808",
    "-32769", "4294967296", " ", "\t", "k=\"se\"", "<ve>", "</ve>", "%", "%0", "%FF", "&#13;", "\xff", "\x01",
};

// Holds the one random generator behind the run. Each draw advances it, so adding, removing or
// reordering a draw changes the documents that follow.
class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::string mutate(const std::string& base, const std::string& other) {
    std::string doc = base;
    // Stacks one to three edits: below(3) gives 0, 1 or 2, plus one. A later edit works on the
    // result of the earlier ones.
    for (size_t n = below(3) + 1; n > 0; --n) apply_one(&doc, other);
    return doc;
  }

 private:
  // Plain modulo keeps the sequence the same across standard libraries, which a library
  // distribution would not guarantee. An n of 0 returns 0 without a draw, because a remainder by
  // zero is undefined.
  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  void apply_one(std::string* doc, const std::string& other) {
    // The position may equal the length, one past the last byte. insert, erase, substr and resize
    // accept that, but the two edits that index a byte must test for it first.
    const size_t pos = below(doc->size() + 1);
    switch (below(7)) {
      case 0:  // flip one bit
        if (pos < doc->size()) (*doc)[pos] = static_cast<char>((*doc)[pos] ^ (1u << below(8)));
        break;
      case 1:  // insert a token
        doc->insert(pos, kTokens[below(kTokens.size())]);
        break;
      case 2:  // delete a range
        doc->erase(pos, below(16) + 1);
        break;
      case 3: {  // duplicate a range
        // The piece is a copy of 1 to 64 bytes, shorter near the end of the document, and its
        // target position is drawn separately.
        const std::string piece = doc->substr(pos, below(64) + 1);
        doc->insert(below(doc->size() + 1), piece);
        break;
      }
      case 4:  // splice: this document's head, the other's tail
        *doc = doc->substr(0, pos) + other.substr(below(other.size() + 1));
        break;
      case 5:  // truncate
        doc->resize(pos);
        break;
      default:  // replace a byte by any byte
        if (pos < doc->size()) (*doc)[pos] = static_cast<char>(below(256));
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(MessageFuzz, mutated_documents_never_crash_and_accepted_ones_round_trip) {
  const std::vector<Seed> seeds = {search_response(), search_request()};
  // The fixed seed makes a failing document reappear on the next run.
  Mutator mutator(20240611);
  size_t accepted = 0;
  size_t refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const Seed& seed = seeds[i % seeds.size()];
    // With two seeds, even rounds mutate the response and odd rounds the request, each taking
    // splice tails from the other.
    const std::string input = mutator.mutate(seed.xml, seeds[(i + 1) % seeds.size()].xml);
    CNMessageBase m(seed.family, seed.type);
    const int r = m.unserialize(input);
    std::string first;
    ASSERT_EQ(0, m.serialize(first, false)) << input;  // a partly read message is still whole
    if (r != 0) {
      ++refused;
      continue;
    }
    ++accepted;
    CNMessageBase again(seed.family, seed.type);
    // The input is not compared with the output, since an accepted document may be spelled
    // differently, for example with extra blanks. The written form must be stable instead: reading
    // it and writing it again gives the same bytes.
    ASSERT_EQ(0, again.unserialize(first)) << "input: " << input << "\nwritten: " << first;
    ASSERT_EQ(first, xml_of(again)) << "input: " << input;
  }
  RecordProperty("accepted", static_cast<int>(accepted));
  // Both outcomes must have been exercised, or the mutations tell us nothing.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

}  // namespace
