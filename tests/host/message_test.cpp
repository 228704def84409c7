// Message objects: the field store, the XML round trip of every message type, the exchanges that the
// library and the reference server build and read, and the refusal of XML that cannot be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "cn_message.h"
#include "message_fields.h"
#include "message_types.h"

namespace {

namespace ci = Tz8ContentIndexing;

// --- Small accessors over the shared address table -------------------------------------------------

void set_int(CNMessageBase& m, const FieldAddr& a, long long v) { m.setint64(a.f1, a.f2, v, a.cls, a.fid); }
void set_str(CNMessageBase& m, const FieldAddr& a, const std::string& v) { m.setstring(a.f1, a.f2, v, a.cls, a.fid); }
// Reads need only the first field number, class id and field id, because the second field number
// is no part of a field's identity. isSet below takes the same three.
long long get_int(const CNMessageBase& m, const FieldAddr& a) { return m.getint64(a.f1, a.cls, a.fid); }
std::string get_str(const CNMessageBase& m, const FieldAddr& a) { return m.getstring(a.f1, a.f2, a.cls, a.fid); }
bool is_set(const CNMessageBase& m, const FieldAddr& a) { return m.isSet(a.f1, a.cls, a.fid); }

template <class T>
T& nested(CNMessageBase& m, const FieldAddr& a, bool fill = true) {
  // Passing T's own pair makes the accessor yield an object of class T, even when the field was
  // stored as another message type, and the static_cast depends on that. Tests that read back pass
  // false for fill and check is_set first where the presence of the field matters.
  CNMessageBase** p = m.getObjectAccessor(true, fill, a.f1, a.f2, a.cls, a.fid, T::kFamily, T::kType);
  return static_cast<T&>(**p);
}
template <class T>
std::vector<T>& list(CNMessageBase& m, const FieldAddr& a, bool create = true) {
  // The pointer is dereferenced without a check, even with create false: the tests below ask for
  // absent lists that way and get an empty one. Presence therefore has to be tested with is_set
  // and not through the list.
  return *m.getlistobject<T>(a.f1, a.f2, a.cls, a.fid, create);
}
std::vector<int>& ints(CNMessageBase& m, const FieldAddr& a) { return *m.getlistint(a.f1, a.f2, a.cls, a.fid, true); }
std::vector<std::string>& strs(CNMessageBase& m, const FieldAddr& a) {
  return *m.getliststring(a.f1, a.f2, a.cls, a.fid, true);
}

std::string xml_of(const CNMessageBase& m) {
  std::string xml;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. A failed write is reported and the test goes on with whatever
  // was written.
  EXPECT_EQ(0, m.serialize(xml, false));
  return xml;
}

// The message read back from the XML of `m`, as type T.
template <class T>
T reparsed(const CNMessageBase& m) {
  // T's default constructor supplies the family and type, and unserialize refuses a root with
  // another pair, so reading as T also checks the pair that was written. On a failure the XML is
  // printed, which shows the text that was refused.
  T out;
  EXPECT_EQ(0, out.unserialize(xml_of(m))) << xml_of(m);
  return out;
}

// --- A sample with one field of every kind, at addresses of every range ----------------------------

constexpr unsigned long kCls = 0xabc;
// The constants from here to kExtremeAddress share one message, so they must differ in first field
// number, class id or field id. Two that agreed in these three would overwrite each other. The
// class id 0xabc appears as 2748 in the XML expected below.
constexpr FieldAddr kMinInt{1, 1, kCls, 10};
constexpr FieldAddr kMaxInt{3, 6, kCls, 11};           // the two field numbers differ
constexpr FieldAddr kSpecialText{2, 5, kCls, 12};
constexpr FieldAddr kBlankText{4, 4, kCls, 13};
constexpr FieldAddr kEmptyText{5, 5, kCls, 14};
constexpr FieldAddr kNested{6, 6, kCls, 15};
constexpr FieldAddr kMessages{7, 7, kCls, 16};
constexpr FieldAddr kInts{8, 8, kCls, 17};
constexpr FieldAddr kStrings{9, 9, kCls, 18};
// Each part sits at an end of its range: the smallest and largest short, then the largest unsigned
// long and unsigned int.
constexpr FieldAddr kExtremeAddress{-32768, 32767, ULONG_MAX, UINT_MAX};
// These two are used inside nested messages and list elements. Field numbers of zero are valid
// addresses too.
constexpr FieldAddr kInner{0, 0, 77, 1};
constexpr FieldAddr kInnerMessage{0, 0, 77, 2};

// Mixes what a writer could get wrong: markup, the end marker of a CDATA section, a carriage
// return, a two-byte UTF-8 character, control bytes, and text that already looks like entity
// references and must come back as typed. The control bytes force the escaped kind for this field.
const std::string kSpecial = "a <b> & \"c\" 'd' ]]> \t\r\n \xc3\xa9 \x01\x1f &amp; &lol;";

// Writes one field of each kind and is paired with expect_sample, so a value changed here must be
// changed there as well. It takes the base class, which lets the typed tests run it on each
// message type, whatever fields that type normally carries.
void fill_sample(CNMessageBase& m) {
  set_int(m, kMinInt, LLONG_MIN);
  set_int(m, kMaxInt, LLONG_MAX);
  set_str(m, kSpecialText, kSpecial);
  set_str(m, kBlankText, "   ");
  set_str(m, kEmptyText, "");
  // Two levels of nesting: the client entity holds an integer and a user entity of its own, so a
  // reader that handled only the first level would lose the name "deep".
  RkEntities::ClientEntity& client = nested<RkEntities::ClientEntity>(m, kNested);
  set_int(client, kInner, -7);
  set_str(nested<RkEntities::UserEntity>(client, kInnerMessage), msgf::kUserEntityName, "deep");
  std::vector<RkEntities::GenericEntity>& entities = list<RkEntities::GenericEntity>(m, kMessages);
  entities.emplace_back();
  // back() is asked for again after each emplace_back, because growing the vector may move the
  // elements and leave an earlier reference dangling.
  set_int(entities.back(), msgf::kGenericEntityClientId, 11);
  entities.emplace_back();
  set_str(entities.back(), kInner, "second");
  ints(m, kInts) = {INT_MIN, -1, 0, INT_MAX};
  strs(m, kStrings) = {"", "x", "<&>", " "};
  set_int(m, kExtremeAddress, 7);
}

// An ASSERT that fails here ends only this helper, and the calling test carries on with its own
// checks. The ASSERTs guard the steps after them, such as indexing entities[1] only once the size
// is known to be 2.
void expect_sample(CNMessageBase& m) {
  EXPECT_EQ(LLONG_MIN, get_int(m, kMinInt));
  EXPECT_EQ(LLONG_MAX, get_int(m, kMaxInt));
  EXPECT_EQ(kSpecial, get_str(m, kSpecialText));
  EXPECT_EQ("   ", get_str(m, kBlankText));
  // An empty string is a field that was set, unlike an empty list, which counts as unset. The
  // value alone could not tell the two states apart, since an absent string also reads as empty.
  EXPECT_TRUE(is_set(m, kEmptyText));
  EXPECT_EQ("", get_str(m, kEmptyText));
  ASSERT_TRUE(is_set(m, kNested));
  RkEntities::ClientEntity& client = nested<RkEntities::ClientEntity>(m, kNested, false);
  EXPECT_EQ(RkEntities::ClientEntity::kType, client.type());
  EXPECT_EQ(-7, get_int(client, kInner));
  EXPECT_EQ("deep", get_str(nested<RkEntities::UserEntity>(client, kInnerMessage, false), msgf::kUserEntityName));
  std::vector<RkEntities::GenericEntity>& entities = list<RkEntities::GenericEntity>(m, kMessages, false);
  ASSERT_EQ(2u, entities.size());
  EXPECT_EQ(11, get_int(entities[0], msgf::kGenericEntityClientId));
  EXPECT_EQ("second", get_str(entities[1], kInner));
  EXPECT_EQ((std::vector<int>{INT_MIN, -1, 0, INT_MAX}), ints(m, kInts));
  EXPECT_EQ((std::vector<std::string>{"", "x", "<&>", " "}), strs(m, kStrings));
  EXPECT_EQ(7, get_int(m, kExtremeAddress));
}

// --- Every message type round-trips ----------------------------------------------------------------

template <class T>
class EveryMessageType : public ::testing::Test {};
using AllTypes = ::testing::Types<
    App::GetClientPropertiesRequest, App::GetClientPropertiesResponse, App::GetSyncWebFolderReq,
    App::GetSyncWebFolderResp, App::ClientEntityList, App::ClientInfo, App::ClientProps,
    App::IndexingSettings, App::IndexServerAssociation, App::UserCapability, App::SyncWebFolderInfo,
    EVGui::AnalyticsEngineClientID, EVGui::IndexServerList, EVGui::AnalyticsEngine,
    RkEntities::GenericEntity, RkEntities::UserEntity, RkEntities::ClientEntity,
    RkEntities::FolderEntity, ci::RKSearchReq, ci::SearchCriteria, ci::KeywordQuery, ci::RKSearchGroup,
    ci::FilterClause, ci::FieldValue, ci::ValueList, ci::RKVeridonSecurityGroup, ci::CIServer,
    ci::RequestUser, ci::SearchProcessingInfo, ci::SearchParameters, ci::RKSearchResp, ci::Error,
    ci::ResultSet, ci::GResultItem, ci::FileAttributes, ci::ExtraFields, ci::NameValueMap>;
// The two typed tests below run once for each type in the list. A message class missing from it
// still compiles but gets no round trip here, so a new class has to be added by hand.
TYPED_TEST_SUITE(EveryMessageType, AllTypes);

TYPED_TEST(EveryMessageType, round_trips_every_kind_of_field) {
  TypeParam original;
  fill_sample(original);
  TypeParam copy = reparsed<TypeParam>(original);
  EXPECT_EQ(TypeParam::kFamily, copy.family());
  EXPECT_EQ(TypeParam::kType, copy.type());
  expect_sample(copy);
  // Comparing the XML catches what the getters cannot see: the order of the fields and the second
  // field number, which lookups ignore.
  EXPECT_EQ(xml_of(original), xml_of(copy));
}

TYPED_TEST(EveryMessageType, refuses_a_document_of_another_pair) {
  // Only the type differs, by one, while the family matches and the field inside is well formed.
  // The refusal can therefore come only from the check of the pair.
  CNMessageBase other(TypeParam::kFamily, TypeParam::kType + 1);
  set_int(other, kMinInt, 1);
  TypeParam m;
  EXPECT_NE(0, m.unserialize(xml_of(other)));
}

// --- The field store --------------------------------------------------------------------------------

TEST(MessageStore, absent_fields_read_as_zero_empty_and_unset) {
  ci::RKSearchResp resp;
  EXPECT_EQ(0, get_int(resp, msgf::kErrorCode));
  EXPECT_EQ("", get_str(resp, msgf::kErrorText));
  EXPECT_EQ("", resp.getstringByRef(1, 1, 2, 3));
  EXPECT_FALSE(is_set(resp, msgf::kSearchRespResults));
  // With both flags false the accessor creates nothing and reports a missing field as a null slot.
  // The numbers spell out the address used for the results field and the pair of its message type.
  EXPECT_EQ(nullptr, resp.getObjectAccessor(false, false, 7, 13, msgc::kRKSearchResp, 0xa43be5, 14, 33));
  EXPECT_TRUE(list<ci::Error>(resp, msgf::kSearchRespErrors, false).empty());
  EXPECT_TRUE(ints(resp, kInts).empty());
  EXPECT_TRUE(strs(resp, kStrings).empty());
  // Asking for a list creates it empty; an empty list is not set and is not written.
  EXPECT_FALSE(is_set(resp, msgf::kSearchRespErrors));
  EXPECT_FALSE(is_set(resp, kInts));
  // This also proves that the reads above left nothing behind in the written message, although
  // three of them created lists. A message without written fields becomes a single self-closing
  // element.
  EXPECT_EQ("<msg family=\"14\" type=\"171\"/>", xml_of(resp));
}

TEST(MessageStore, a_field_of_another_kind_reads_as_absent) {
  CNMessageBase m(1, 2);
  // The text "12" looks like a number, yet the integer getter returns 0: the store does not
  // convert between kinds, it treats the field as absent.
  set_str(m, kMinInt, "12");
  EXPECT_EQ(0, get_int(m, kMinInt));
  EXPECT_EQ(nullptr, m.getObjectAccessor(false, false, kMinInt.f1, kMinInt.f2, kCls, kMinInt.fid, 1, 2));
  set_int(m, kSpecialText, 5);
  EXPECT_EQ("", get_str(m, kSpecialText));
  set_int(m, kSpecialText, 6);  // replaced in place
  EXPECT_EQ(6, get_int(m, kSpecialText));
  EXPECT_TRUE(list<ci::Error>(m, kSpecialText, false).empty());  // a list reader finds no list there
  // The field held the integer 6 a moment ago. Asking for a list at its address has put an empty
  // list in its place, so even a read through a list accessor can discard a value of another kind.
  EXPECT_FALSE(is_set(m, kSpecialText));
}

TEST(MessageStore, field_identity_ignores_the_second_field_number_and_writes_the_last) {
  CNMessageBase m(1, 2);
  m.setint64(3, 3, 1, kCls, 9);
  // Same first number, class id and field id as the line before, so this replaces the value 1 with
  // 2. The second number is replaced along with it, which is why the XML shows 3,6 and not 3,3.
  m.setint64(3, 6, 2, kCls, 9);
  EXPECT_EQ(2, m.getint64(3, kCls, 9));
  EXPECT_EQ("<msg family=\"1\" type=\"2\"><f a=\"3,6,2748,9\" k=\"i\">2</f></msg>", xml_of(m));
  m.setint64(3, 6, 3, kCls, 10);  // another field id: another field
  EXPECT_EQ(2, m.getint64(3, kCls, 9));
}

TEST(MessageStore, fields_created_by_any_accessor_write_both_field_numbers) {
  ci::RKSearchResp resp;
  // The reference returned is not needed. The call alone creates the nested message, and an empty
  // nested message is written, unlike an empty list. Its field id 0xa43be5 appears as 10763237 in
  // the expected XML.
  nested<ci::ResultSet>(resp, msgf::kSearchRespResults);
  ints(resp, FieldAddr{2, 5, kCls, 1}).push_back(1);
  list<ci::Error>(resp, FieldAddr{3, 9, kCls, 2}).emplace_back();
  EXPECT_EQ("<msg family=\"14\" type=\"171\"><f a=\"7,13,248140395,10763237\" k=\"m\"><msg family=\"14\" type=\"33\"/></f>"
            "<f a=\"2,5,2748,1\" k=\"li\"><v>1</v></f><f a=\"3,9,2748,2\" k=\"lm\"><msg family=\"14\" type=\"172\"/></f></msg>",
            xml_of(resp));
}

TEST(MessageStore, reaching_a_list_keeps_the_second_field_number_it_was_written_with) {
  CNMessageBase m(1, 2);
  m.getlistint(3, 6, kCls, 9, true)->push_back(1);
  // Reaches the same list, so both values end up in it, and the written address stays 3,6. This
  // differs from the setters, where the last call decides the second number.
  m.getlistint(3, 3, kCls, 9, false)->push_back(2);  // a reader that passes other numbers
  EXPECT_EQ("<msg family=\"1\" type=\"2\"><f a=\"3,6,2748,9\" k=\"li\"><v>1</v><v>2</v></f></msg>", xml_of(m));
}

TEST(MessageStore, serializes_fields_in_the_order_first_set) {
  CNMessageBase m(1, 2);
  set_int(m, kMaxInt, 1);
  set_int(m, kMinInt, 2);
  // Setting a field again changes its value but not its place: kMaxInt is still written first, now
  // with 3.
  set_int(m, kMaxInt, 3);
  EXPECT_EQ("<msg family=\"1\" type=\"2\"><f a=\"3,6,2748,11\" k=\"i\">3</f>"
            "<f a=\"1,1,2748,10\" k=\"i\">2</f></msg>",
            xml_of(m));
}

TEST(MessageStore, nested_object_is_created_once_and_its_slot_stays_valid) {
  ci::RKSearchReq req;
  // The accessor returns the address of the pointer to the nested message, not the pointer itself.
  // Callers may hold on to that slot, so the test compares slot addresses as well as contents.
  CNMessageBase** slot = req.getObjectAccessor(true, true, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157);
  ASSERT_NE(nullptr, slot);
  ASSERT_NE(nullptr, *slot);
  EXPECT_EQ(14, (*slot)->family());
  EXPECT_EQ(157, (*slot)->type());
  // The pair 14, 157 has to yield a real SearchCriteria object and not a bare CNMessageBase,
  // otherwise the static_cast in nested would be undefined behaviour.
  EXPECT_NE(nullptr, dynamic_cast<ci::SearchCriteria*>(*slot));
  set_int(req, msgf::kSearchReqNumeric, 4);   // more fields do not move the slot
  for (int i = 0; i < 100; ++i) req.setint64(100 + i, 0, i, 1, 1);
  EXPECT_EQ(slot, req.getObjectAccessor(true, true, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157));
  // The lookup without creation must find the same slot as the creating one.
  EXPECT_EQ(slot, req.getObjectAccessor(false, false, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157));
}

TEST(MessageStore, slots_of_the_first_fields_stay_valid_when_the_message_is_moved_copied_or_grows) {
  ci::RKSearchReq req;
  CNMessageBase** slot = req.getObjectAccessor(true, true, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157);
  ASSERT_NE(nullptr, slot);
  set_int(**slot, kInner, 7);
  // Equal slot addresses after the move show that the fields themselves were handed over and not
  // rebuilt in the new message. req is not used again after this.
  ci::RKSearchReq moved(std::move(req));
  EXPECT_EQ(slot, moved.getObjectAccessor(false, false, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157));
  ci::RKSearchReq assigned;
  assigned = std::move(moved);
  EXPECT_EQ(slot, assigned.getObjectAccessor(false, false, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157));
  // Twenty more fields make the store grow after two moves. The slot was taken before either move
  // and must still lead to the value 7 written through it.
  for (int i = 0; i < 20; ++i) assigned.setint64(100 + i, 0, i, 1, 1);
  EXPECT_EQ(slot, assigned.getObjectAccessor(false, false, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157));
  EXPECT_EQ(7, get_int(**slot, kInner));
  // A copy holds fields of its own, the same in value.
  ci::RKSearchReq copy(assigned);
  CNMessageBase** copied = copy.getObjectAccessor(false, false, 2, 2, msgc::kRKSearchReq, 0xeeb2aa, 14, 157);
  ASSERT_NE(nullptr, copied);
  // The copy needs a slot of its own. A shared one would let a change to the copy show up in the
  // source.
  EXPECT_NE(slot, copied);
  EXPECT_EQ(7, get_int(**copied, kInner));
  EXPECT_EQ(xml_of(assigned), xml_of(copy));
}

TEST(MessageStore, nested_object_asked_as_another_type_becomes_that_type_with_its_fields) {
  CNMessageBase m(1, 2);
  set_int(nested<RkEntities::UserEntity>(m, kNested), kInner, 5);
  // The field was stored as a UserEntity and is now asked for with the pair 18, 4. The object
  // behind the slot must then be a ClientEntity that still holds the field with value 5.
  // References obtained under the former type should not be used after such a call.
  CNMessageBase** slot = m.getObjectAccessor(false, false, kNested.f1, kNested.f2, kCls, kNested.fid, 18, 4);
  ASSERT_NE(nullptr, slot);
  EXPECT_NE(nullptr, dynamic_cast<RkEntities::ClientEntity*>(*slot));
  EXPECT_EQ(5, get_int(**slot, kInner));
}

TEST(MessageStore, set_object_and_copies_are_deep) {
  RkEntities::UserEntity user;
  set_str(user, msgf::kUserEntityName, "alice");
  App::GetSyncWebFolderReq req;
  req.setObjectAccessor(&user, 5, 5, msgc::kGetSyncWebFolderReq, 3599307);
  // The user is changed after it was stored, so the check for "alice" below fails if the message
  // kept a pointer to the caller's object instead of a copy.
  set_str(user, msgf::kUserEntityName, "changed after");
  auto& stored = nested<RkEntities::UserEntity>(req, msgf::kSyncFolderReqUser, false);
  EXPECT_EQ("alice", get_str(stored, msgf::kUserEntityName));

  App::GetSyncWebFolderReq copy(req);
  // Changing the copy at two depths, in a nested message and in a new list, shows that neither is
  // shared with req. The reference called stored still points into req and is used to check that.
  set_str(nested<RkEntities::UserEntity>(copy, msgf::kSyncFolderReqUser), msgf::kUserEntityName, "bob");
  list<App::SyncWebFolderInfo>(copy, kMessages).emplace_back();
  EXPECT_EQ("alice", get_str(stored, msgf::kUserEntityName));
  EXPECT_FALSE(is_set(req, kMessages));

  App::GetSyncWebFolderReq assigned;
  assigned = copy;
  EXPECT_EQ(xml_of(copy), xml_of(assigned));
  // The XML of the moved-to message is compared with that of copy, because assigned has given up
  // its contents and must not be read any more.
  App::GetSyncWebFolderReq moved(std::move(assigned));
  EXPECT_EQ(xml_of(copy), xml_of(moved));
}

TEST(MessageStore, list_read_as_another_type_keeps_its_elements_and_their_fields) {
  CNMessageBase m(30, 801);
  std::vector<App::ClientInfo>& clients = list<App::ClientInfo>(m, kMessages);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back();
    set_int(clients.back(), kInner, i);
  }
  // The stored vector of ClientInfo is asked for as a vector of GenericEntity. The earlier
  // reference called clients is not touched after this point, and the list is fetched anew when it
  // is wanted as ClientInfo again.
  std::vector<RkEntities::GenericEntity>& as_entities = list<RkEntities::GenericEntity>(m, kMessages, false);
  ASSERT_EQ(3u, as_entities.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, get_int(as_entities[i], kInner));
    // The C++ type of the elements follows the request, but family() and type() keep the values
    // they were created with.
    EXPECT_EQ(App::ClientInfo::kType, as_entities[i].type());  // an element keeps its own pair
  }
  std::vector<App::ClientInfo>& back = list<App::ClientInfo>(m, kMessages, false);
  ASSERT_EQ(3u, back.size());
  EXPECT_EQ(2, get_int(back[2], kInner));
}

TEST(MessageStore, unserialize_replaces_all_fields) {
  CNMessageBase source(1, 2);
  set_int(source, kMaxInt, 9);
  CNMessageBase m(1, 2);
  // The sample fills many addresses and the source has only kMaxInt, which the sample sets too.
  // Afterwards only the source's field may remain, so reading does not merge into what was there.
  fill_sample(m);
  ASSERT_EQ(0, m.unserialize(xml_of(source)));
  EXPECT_EQ(xml_of(source), xml_of(m));
}

// Whether xml is made of characters that XML 1.0 allows, and refers to none it does not: well-formed
// UTF-8 without C0 controls other than tab and newline (a carriage return only as a reference), and
// no character reference other than &#13;.
bool is_xml_1_0(const std::string& xml) {
  for (size_t i = 0; i < xml.size();) {
    const unsigned char c = static_cast<unsigned char>(xml[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    // A numeric reference to a forbidden character would be as ill-formed as the raw byte, so just
    // the carriage return reference passes.
    if (c == '&' && xml.compare(i, 2, "&#") == 0 && xml.compare(i, 5, "&#13;") != 0) return false;
    // The lead byte gives the length of the sequence. Bytes 0x80 to 0xC1 give 0 and are refused
    // below: they are either continuation bytes or the start of an overlong two-byte form. For
    // example, 0xE2 0x82 0xAC is three bytes long.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // This must come before the continuation bytes are read, because a sequence cut short at the
    // end of the text would otherwise be read past its end.
    if (n == 0 || i + n > xml.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(xml[i + k]) & 0xC0) != 0x80) return false;
    if (n == 3 && c == 0xED && static_cast<unsigned char>(xml[i + 1]) >= 0xA0) return false;  // surrogates
    if (n == 3 && c == 0xE0 && static_cast<unsigned char>(xml[i + 1]) < 0xA0) return false;  // overlong
    if (n == 4 && c == 0xF0 && static_cast<unsigned char>(xml[i + 1]) < 0x90) return false;  // overlong
    // 0xF4 0x8F is the last valid start of a four-byte sequence. 0xF4 0x90 would already be
    // U+110000, beyond the range of Unicode.
    if (n == 4 && (c > 0xF4 || (c == 0xF4 && static_cast<unsigned char>(xml[i + 1]) >= 0x90))) return false;
    // U+FFFE and U+FFFF are encoded as 0xEF 0xBF followed by 0xBE or 0xBF. They are valid UTF-8,
    // yet XML 1.0 excludes them.
    if (n == 3 && xml.compare(i, 2, "\xef\xbf") == 0 && static_cast<unsigned char>(xml[i + 2]) >= 0xBE) return false;
    i += n;
  }
  return true;
}

// Every string travels exactly, in a string field and in a string list, in a document that is XML
// 1.0: what XML cannot hold (control bytes, NUL, bytes that are not UTF-8, U+FFFE) travels escaped,
// under the kind "se" or as a <ve> element; everything else as before.
TEST(MessageXml, every_string_travels_exactly_in_xml_1_0) {
  struct text_case {
    const char* name;
    std::string text;
    bool escaped;
  };
  // The flag tells whether the text must travel in escaped form. Texts containing NUL are built
  // with an explicit length, since a plain literal would end at the NUL. The literal after byte
  // 0x80 is split because the letter b would otherwise be taken as another hexadecimal digit.
  const std::vector<text_case> cases = {
      {"plain", "a.txt", false},
      {"markup", "<a> & ]]> \"'", false},
      {"tab and newline", "a\tb\nc", false},
      {"carriage return", "a\rb\r\n", false},
      {"UTF-8 of every length", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", false},
      {"percent in a plain text", "100% %41", false},
      {"NUL", std::string("a\0b", 3), true},
      {"control bytes", "\x01\x08\x0b\x0c\x0e\x1f", true},
      {"DEL and C1 are characters of XML", "\x7f\xc2\x80\xc2\x9f", false},
      {"a stray continuation byte", "a\x80" "b", true},
      {"bytes that are not UTF-8", "bad\xff\xfe", true},
      {"a sequence cut short", "a\xe2\x82", true},
      {"overlong encodings", "\xc0\x80\xe0\x80\xaf", true},
      {"surrogate", "\xed\xa0\x80", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", true},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", true},
      {"percent beside an escape", "%41\x01%", true},
      {"every byte", [] {
         std::string all;
         // The counter is an int because an unsigned char could never reach 256 and the loop would
         // not end.
         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
         return all;
       }(), true},
  };
  for (const text_case& c : cases) {
    CNMessageBase m(1, 2);
    set_str(m, kSpecialText, c.text);
    // The text sits between two ordinary elements, so the list check also shows that escaping one
    // element leaves its neighbours and their order intact.
    strs(m, kStrings) = {"x", c.text, ""};
    const std::string xml = xml_of(m);
    EXPECT_TRUE(is_xml_1_0(xml)) << c.name << ": " << xml;
    // The comparison works in both directions: a text that needs escaping must use the kind "se",
    // and one that does not must stay in the plain form. Escaping everything would fail this.
    EXPECT_EQ(xml.find("k=\"se\"") != std::string::npos, c.escaped) << c.name << ": " << xml;
    EXPECT_EQ(xml.find("<ve>") != std::string::npos, c.escaped) << c.name << ": " << xml;
    CNMessageBase back(1, 2);
    ASSERT_EQ(0, back.unserialize(xml)) << c.name << ": " << xml;
    EXPECT_EQ(c.text, get_str(back, kSpecialText)) << c.name;
    EXPECT_EQ((std::vector<std::string>{"x", c.text, ""}), strs(back, kStrings)) << c.name;
  }
  // The escaped forms as documented, and a carriage return as a reference.
  CNMessageBase m(1, 2);
  // Two layers apply to this text. Byte 0x01 becomes %01, the percent sign becomes %25 and byte
  // 0xFF becomes %FF; the less-than sign is left to the XML layer, which writes &lt;.
  set_str(m, kSpecialText, "a\x01%<\xff");
  // An XML parser turns a raw carriage return into a newline, so it is written as a reference,
  // which survives. NUL cannot be written even as a reference and needs the <ve> element.
  strs(m, kStrings) = {"\r", std::string(1, '\0')};
  EXPECT_EQ("<msg family=\"1\" type=\"2\"><f a=\"2,5,2748,12\" k=\"se\">a%01%25&lt;%FF</f>"
            "<f a=\"9,9,2748,18\" k=\"ls\"><v>&#13;</v><ve>%00</ve></f></msg>",
            xml_of(m));
}

TEST(MessageXml, escaped_strings_that_cannot_be_read_are_refused) {
  // A percent sign with nothing after it, with one digit, with letters that are not hexadecimal,
  // and doubled. The last shows that a doubled percent does not stand for a single one; that is
  // spelled %25.
  const char* const bodies[] = {"a%", "a%4", "a%zz", "%%"};
  for (const char* body : bodies) {
    CNMessageBase m(1, 2);
    EXPECT_EQ(EINVAL, m.unserialize(std::string("<msg family=\"1\" type=\"2\"><f a=\"1,1,1,1\" k=\"se\">") + body +
                                    "</f></msg>"))
        << body;
    EXPECT_EQ(EINVAL, m.unserialize(std::string("<msg family=\"1\" type=\"2\"><f a=\"1,1,1,1\" k=\"ls\"><ve>") +
                                    body + "</ve></f></msg>"))
        << body;
  }
  // <ve> belongs to string lists only.
  CNMessageBase m(1, 2);
  // The content 1 would be a valid integer, so the element name alone causes the refusal.
  EXPECT_EQ(EINVAL, m.unserialize("<msg family=\"1\" type=\"2\"><f a=\"1,1,1,1\" k=\"li\"><ve>1</ve></f></msg>"));
}

// The documented wire layout, written by hand: what another implementation of either end would send.
TEST(MessageXml, reads_the_documented_layout) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<msg family=\"14\" type=\"171\">\n"
      "  <f a=\"1,1,10,20\" k=\"i\">-42</f>\n"
      "  <f a=\"2,5,10,21\" k=\"s\">x &lt;&amp;&gt; &#233; <![CDATA[<raw>]]></f>\n"
      "  <f a=\"3,3,10,22\" k=\"m\"><msg family=\"14\" type=\"33\"><f a=\"1,1,5,6\" k=\"i\">7</f></msg></f>\n"
      "  <f a=\"4,4,10,23\" k=\"lm\"><msg family=\"14\" type=\"34\"/><msg family=\"14\" type=\"34\"/></f>\n"
      "  <f a=\"5,5,10,24\" k=\"li\"><v>1</v><v>-2</v></f>\n"
      "  <f a=\"6,6,10,25\" k=\"ls\"><v>a</v><v></v><v/></f>\n"
      "  <!-- comments are ignored -->\n"
      "</msg>\n";
  ci::RKSearchResp m;
  // The layout contains a declaration, indentation between elements and a comment, none of which
  // the writer produces. Reading must skip them without treating the blanks as stray text.
  ASSERT_EQ(0, m.unserialize(xml));
  EXPECT_EQ(-42, m.getint64(1, 10, 20));
  // Entity references, a numeric reference and a CDATA section are joined into one string.
  // Reference 233 arrives as the two UTF-8 bytes 0xC3 0xA9, and the markup inside the CDATA
  // section stays text.
  EXPECT_EQ("x <&> \xc3\xa9 <raw>", m.getstring(2, 5, 10, 21));
  CNMessageBase** set = m.getObjectAccessor(false, false, 3, 3, 10, 22, 14, 33);
  ASSERT_NE(nullptr, set);
  EXPECT_EQ(7, (*set)->getint64(1, 5, 6));
  EXPECT_EQ(2u, m.getlistobject<ci::GResultItem>(4, 4, 10, 23, false)->size());
  EXPECT_EQ((std::vector<int>{1, -2}), *m.getlistint(5, 5, 10, 24, false));
  // <v></v> and <v/> both count as an element holding an empty string, so the list has three
  // entries and not one.
  EXPECT_EQ((std::vector<std::string>{"a", "", ""}), *m.getliststring(6, 6, 10, 25, false));
}

// --- The exchanges, built as one end builds them and read as the other reads them ------------------

TEST(MessageExchange, client_properties_chain_round_trips) {
  App::GetClientPropertiesRequest req;
  auto& entities = list<RkEntities::GenericEntity>(nested<App::ClientEntityList>(req, msgf::kClientPropsReqEntities),
                                                   msgf::kClientEntityListEntities);
  entities.emplace_back();
  // A negative id checks that the sign survives the trip through a list element inside a nested
  // message.
  set_int(entities.back(), msgf::kGenericEntityClientId, -3);
  set_int(entities.back(), msgf::kGenericEntityKind, 3);
  App::GetClientPropertiesRequest req_read = reparsed<App::GetClientPropertiesRequest>(req);
  auto& entities_read = list<RkEntities::GenericEntity>(
      nested<App::ClientEntityList>(req_read, msgf::kClientPropsReqEntities, false),
      msgf::kClientEntityListEntities, false);
  ASSERT_EQ(1u, entities_read.size());
  EXPECT_EQ(-3, get_int(entities_read[0], msgf::kGenericEntityClientId));
  EXPECT_EQ(3, get_int(entities_read[0], msgf::kGenericEntityKind));

  App::GetClientPropertiesResponse resp;
  auto& clients = list<App::ClientInfo>(resp, msgf::kClientPropsRespClients);
  clients.emplace_back();
  // The calls run from the inside out: client properties, then indexing settings, then the
  // association, each created inside the one before. The reference to the innermost message is
  // kept so that two more fields can be added to it.
  auto& assoc = nested<App::IndexServerAssociation>(
      nested<App::IndexingSettings>(nested<App::ClientProps>(clients.back(), msgf::kClientInfoProps),
                                    msgf::kClientPropsIndexing),
      msgf::kIndexingSettingsAssociation);
  set_int(nested<RkEntities::ClientEntity>(assoc, msgf::kAssociationIndexServer), msgf::kClientEntityClientId, 1234);
  auto& users = list<App::UserCapability>(assoc, msgf::kAssociationUsers);
  users.emplace_back();
  set_str(nested<RkEntities::UserEntity>(users.back(), msgf::kUserCapabilityUser), msgf::kUserEntityName, "svc");

  App::GetClientPropertiesResponse read = reparsed<App::GetClientPropertiesResponse>(resp);
  auto& read_clients = list<App::ClientInfo>(read, msgf::kClientPropsRespClients, false);
  ASSERT_EQ(1u, read_clients.size());
  struct Step {
    FieldAddr field;
    MsgPair pair;
  };
  // The path from a client down to its association, as a table of field addresses and the pairs
  // expected there. The order matters, as each address is looked up in the message found by the
  // step before.
  const Step chain[] = {{msgf::kClientInfoProps, msg_pair<App::ClientProps>()},
                        {msgf::kClientPropsIndexing, msg_pair<App::IndexingSettings>()},
                        {msgf::kIndexingSettingsAssociation, msg_pair<App::IndexServerAssociation>()}};
  CNMessageBase* step = &read_clients[0];
  for (const Step& s : chain) {
    // Presence is checked before the step is taken, so a link lost in the round trip fails here
    // and is not hidden by a message created on demand.
    ASSERT_TRUE(is_set(*step, s.field));
    const FieldAddr& a = s.field;
    // The first field number is passed twice, in place of the second one too. Lookups ignore the
    // second number, so the field is still found.
    step = *step->getObjectAccessor(true, false, a.f1, a.f1, a.cls, a.fid, s.pair.family, s.pair.type);
  }
  ASSERT_TRUE(is_set(*step, msgf::kAssociationIndexServer));
  EXPECT_EQ(1234, get_int(nested<RkEntities::ClientEntity>(*step, msgf::kAssociationIndexServer, false),
                          msgf::kClientEntityClientId));
  ASSERT_TRUE(is_set(*step, msgf::kAssociationUsers));
  auto& read_users = list<App::UserCapability>(*step, msgf::kAssociationUsers, false);
  ASSERT_EQ(1u, read_users.size());
  ASSERT_TRUE(is_set(read_users[0], msgf::kUserCapabilityUser));
  auto& user = nested<RkEntities::UserEntity>(read_users[0], msgf::kUserCapabilityUser, false);
  EXPECT_EQ("svc", get_str(user, msgf::kUserEntityName));
}

TEST(MessageExchange, index_server_and_sync_folder_round_trip) {
  EVGui::AnalyticsEngineClientID req;
  set_int(nested<RkEntities::ClientEntity>(req, msgf::kAnalyticsClientIdEntity), msgf::kClientEntityClientId, 77);
  set_str(req, msgf::kAnalyticsClientIdPurpose, "NFS Index");
  EVGui::AnalyticsEngineClientID req_read = reparsed<EVGui::AnalyticsEngineClientID>(req);
  EXPECT_EQ(77, get_int(nested<RkEntities::ClientEntity>(req_read, msgf::kAnalyticsClientIdEntity, false),
                        msgf::kClientEntityClientId));
  EXPECT_EQ("NFS Index", get_str(req_read, msgf::kAnalyticsClientIdPurpose));

  EVGui::IndexServerList servers;
  list<EVGui::AnalyticsEngine>(servers, msgf::kIndexServerListServers).emplace_back();
  // The list is fetched afresh on each use and must be the same one each time, otherwise the two
  // values would not meet in element 0.
  set_int(list<EVGui::AnalyticsEngine>(servers, msgf::kIndexServerListServers)[0], msgf::kAnalyticsEngineCloudId, 8);
  set_int(list<EVGui::AnalyticsEngine>(servers, msgf::kIndexServerListServers)[0], msgf::kAnalyticsEngineKind, 5);
  EVGui::IndexServerList servers_read = reparsed<EVGui::IndexServerList>(servers);
  ASSERT_TRUE(is_set(servers_read, msgf::kIndexServerListServers));
  auto& engines = list<EVGui::AnalyticsEngine>(servers_read, msgf::kIndexServerListServers);
  ASSERT_EQ(1u, engines.size());
  EXPECT_EQ(8, get_int(engines[0], msgf::kAnalyticsEngineCloudId));
  EXPECT_EQ(5, get_int(engines[0], msgf::kAnalyticsEngineKind));

  App::GetSyncWebFolderReq folder_req;
  set_int(folder_req, msgf::kSyncFolderReqFlag, 1);
  RkEntities::UserEntity user;
  set_str(user, msgf::kUserEntityName, "svc");
  // The address is written out here and read back through msgf::kSyncFolderReqUser below, so the
  // test also ties the two spellings together.
  folder_req.setObjectAccessor(&user, 5, 5, msgc::kGetSyncWebFolderReq, 3599307);
  App::GetSyncWebFolderReq folder_req_read = reparsed<App::GetSyncWebFolderReq>(folder_req);
  EXPECT_EQ(1, get_int(folder_req_read, msgf::kSyncFolderReqFlag));
  EXPECT_EQ("svc", get_str(nested<RkEntities::UserEntity>(folder_req_read, msgf::kSyncFolderReqUser, false),
                           msgf::kUserEntityName));

  App::GetSyncWebFolderResp folders;
  auto& infos = list<App::SyncWebFolderInfo>(folders, msgf::kSyncFolderRespFolders);
  infos.emplace_back();
  // A folder number of -1 must come back as -1 and not as a large unsigned value.
  set_int(nested<RkEntities::FolderEntity>(infos[0], msgf::kSyncFolderInfoFolder), msgf::kFolderEntityNumber, -1);
  App::GetSyncWebFolderResp folders_read = reparsed<App::GetSyncWebFolderResp>(folders);
  auto& infos_read = list<App::SyncWebFolderInfo>(folders_read, msgf::kSyncFolderRespFolders, false);
  ASSERT_EQ(1u, infos_read.size());
  EXPECT_EQ(-1, get_int(nested<RkEntities::FolderEntity>(infos_read[0], msgf::kSyncFolderInfoFolder, false),
                        msgf::kFolderEntityNumber));
}

ci::FieldValue field_value(const std::string& name, long long op, const std::vector<std::string>& values) {
  ci::FieldValue fv;
  set_str(fv, msgf::kFieldValueName, name);
  set_int(fv, msgf::kFieldValueOp, op);
  // Assigning to the list creates both the value list message and the strings in it. With an empty
  // values argument the list would stay empty and would not be written.
  strs(nested<ci::ValueList>(fv, msgf::kFieldValueValues), msgf::kValueListItems) = values;
  return fv;
}

TEST(MessageExchange, search_request_round_trips) {
  ci::RKSearchReq req;
  set_int(req, msgf::kSearchReqNumeric, 4);
  auto& criteria = nested<ci::SearchCriteria>(req, msgf::kSearchReqCriteria);
  ci::RKSearchGroup group;
  set_int(group, msgf::kGroupNumeric, 2);
  auto& clause = nested<ci::FilterClause>(group, msgf::kGroupClause);
  set_int(clause, msgf::kClauseNumeric, 2);
  // push_back stores a copy, so each part has to be complete before it is added. That is why the
  // group is added to the criteria only after both of its field values are in place.
  list<ci::FieldValue>(clause, msgf::kClauseFields).push_back(field_value("CISTATE", 0, {"0", "1", "3335"}));
  list<ci::FieldValue>(clause, msgf::kClauseFields).push_back(field_value("VTIME_SEC", 2, {"0", "17"}));
  list<ci::RKSearchGroup>(criteria, msgf::kCriteriaFilterGroups).push_back(group);
  auto& keyword = nested<ci::KeywordQuery>(criteria, msgf::kCriteriaKeyword);
  set_str(keyword, msgf::kKeywordText, "*");
  set_int(keyword, msgf::kKeywordNumeric, 2);
  ci::RKVeridonSecurityGroup security;
  // The mask keeps the low 32 bits: 0x1ffffffff becomes 0xffffffff, which as a 32-bit int is -1.
  // The check on the read side expects exactly that value in the list.
  ints(security, msgf::kSecurityGroupSubclients).push_back(static_cast<int>(0x1ffffffffULL & 0xffffffff));
  // This field value gets a name but no operator. The read side checks that the operator is still
  // unset there and has not turned into a written zero.
  ci::FieldValue subclient;
  set_str(subclient, msgf::kFieldValueName, "SubClient");
  list<ci::FieldValue>(security, msgf::kSecurityGroupFields).push_back(subclient);
  list<ci::RKVeridonSecurityGroup>(criteria, msgf::kCriteriaSecurityGroups).push_back(security);
  ci::CIServer server;
  set_int(server, msgf::kCIServerCloud, 8);
  list<ci::CIServer>(req, msgf::kSearchReqCiServers).push_back(server);
  set_str(nested<ci::RequestUser>(req, msgf::kSearchReqUser), msgf::kRequestUserName, "svc");
  auto& info = nested<ci::SearchProcessingInfo>(req, msgf::kSearchReqProcessingInfo);
  ci::SearchParameters param;
  set_str(param, msgf::kSearchParamName, "SORTFIELD");
  set_str(param, msgf::kSearchParamValue, "VERSION_TIME");
  list<ci::SearchParameters>(info, msgf::kProcessingInfoParams).push_back(param);
  set_int(info, msgf::kProcessingInfoRows, 1000);
  set_int(info, msgf::kProcessingInfoStart, 2000);

  ci::RKSearchReq r = reparsed<ci::RKSearchReq>(req);
  EXPECT_EQ(4, get_int(r, msgf::kSearchReqNumeric));
  auto& rc = nested<ci::SearchCriteria>(r, msgf::kSearchReqCriteria, false);
  auto& groups = list<ci::RKSearchGroup>(rc, msgf::kCriteriaFilterGroups, false);
  ASSERT_EQ(1u, groups.size());
  EXPECT_EQ(2, get_int(groups[0], msgf::kGroupNumeric));
  auto& rclause = nested<ci::FilterClause>(groups[0], msgf::kGroupClause, false);
  EXPECT_EQ(2, get_int(rclause, msgf::kClauseNumeric));
  auto& fields = list<ci::FieldValue>(rclause, msgf::kClauseFields, false);
  ASSERT_EQ(2u, fields.size());
  EXPECT_EQ("VTIME_SEC", get_str(fields[1], msgf::kFieldValueName));
  EXPECT_EQ(2, get_int(fields[1], msgf::kFieldValueOp));
  // The strings "0" and "17" come from the second field value, which proves that the two values
  // were not mixed up and kept their order.
  EXPECT_EQ((std::vector<std::string>{"0", "17"}),
            strs(nested<ci::ValueList>(fields[1], msgf::kFieldValueValues, false), msgf::kValueListItems));
  EXPECT_EQ("*", get_str(nested<ci::KeywordQuery>(rc, msgf::kCriteriaKeyword, false), msgf::kKeywordText));
  auto& rsec = list<ci::RKVeridonSecurityGroup>(rc, msgf::kCriteriaSecurityGroups, false);
  ASSERT_EQ(1u, rsec.size());
  EXPECT_EQ(std::vector<int>{-1}, ints(rsec[0], msgf::kSecurityGroupSubclients));
  auto& rsub = list<ci::FieldValue>(rsec[0], msgf::kSecurityGroupFields, false);
  ASSERT_EQ(1u, rsub.size());
  EXPECT_EQ("SubClient", get_str(rsub[0], msgf::kFieldValueName));
  EXPECT_FALSE(is_set(rsub[0], msgf::kFieldValueOp));
  EXPECT_EQ(8, get_int(list<ci::CIServer>(r, msgf::kSearchReqCiServers, false).at(0), msgf::kCIServerCloud));
  EXPECT_EQ("svc", get_str(nested<ci::RequestUser>(r, msgf::kSearchReqUser, false), msgf::kRequestUserName));
  auto& rinfo = nested<ci::SearchProcessingInfo>(r, msgf::kSearchReqProcessingInfo, false);
  EXPECT_EQ(1000, get_int(rinfo, msgf::kProcessingInfoRows));
  EXPECT_EQ(2000, get_int(rinfo, msgf::kProcessingInfoStart));
  auto& rparams = list<ci::SearchParameters>(rinfo, msgf::kProcessingInfoParams, false);
  ASSERT_EQ(1u, rparams.size());
  EXPECT_EQ("VERSION_TIME", get_str(rparams[0], msgf::kSearchParamValue));
}

TEST(MessageExchange, search_response_round_trips) {
  ci::RKSearchResp resp;
  ci::Error error;
  set_int(error, msgf::kErrorCode, 500);
  set_str(error, msgf::kErrorText, "index busy");
  list<ci::Error>(resp, msgf::kSearchRespErrors).push_back(error);
  auto& items = list<ci::GResultItem>(nested<ci::ResultSet>(resp, msgf::kSearchRespResults), msgf::kResultSetItems);
  for (int i = 0; i < 2; ++i) {
    items.emplace_back();
    // The reference lasts only until the next emplace_back, which may move the items, so it is
    // taken anew in each round.
    ci::GResultItem& item = items.back();
    set_str(item, msgf::kItemFullPath, "/7/dir/f" + std::to_string(i));
    set_str(item, msgf::kItemObjectGuid, "guid" + std::to_string(i));
    set_int(item, msgf::kItemSize, 4096 + i);
    set_int(item, msgf::kItemCarried1, 11);
    auto& attrs = nested<ci::FileAttributes>(item, msgf::kItemFileAttributes);
    set_str(attrs, msgf::kAttrOwnerUid, "1000");
    set_int(attrs, msgf::kAttrDeletionTime, 1700000000);
    // The leading zero makes this octal: 0100644 is 33188 in decimal, the mode of a regular file
    // with permissions 644. The integer is written in decimal and has to compare equal after
    // reading.
    set_int(attrs, msgf::kAttrMode, 0100644);
    ci::NameValueMap nv;
    set_str(nv, msgf::kNameValueName, "EXTENT_SIZE");
    set_str(nv, msgf::kNameValueValue, "65536");
    list<ci::NameValueMap>(nested<ci::ExtraFields>(item, msgf::kItemExtraFields), msgf::kExtraFieldsEntries).push_back(nv);
  }

  ci::RKSearchResp r = reparsed<ci::RKSearchResp>(resp);
  auto& errors = list<ci::Error>(r, msgf::kSearchRespErrors, false);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(500, get_int(errors[0], msgf::kErrorCode));
  EXPECT_EQ("index busy", get_str(errors[0], msgf::kErrorText));
  auto& ritems = list<ci::GResultItem>(nested<ci::ResultSet>(r, msgf::kSearchRespResults, false),
                                       msgf::kResultSetItems, false);
  ASSERT_EQ(2u, ritems.size());
  // The second item is checked because its values depend on the index: 4096 + 1 gives 4097, and
  // the path ends in f1. Items that were swapped or merged would show here.
  ci::GResultItem& second = ritems[1];
  EXPECT_EQ("/7/dir/f1", get_str(second, msgf::kItemFullPath));
  EXPECT_EQ("guid1", get_str(second, msgf::kItemObjectGuid));
  EXPECT_EQ(4097, get_int(second, msgf::kItemSize));
  EXPECT_EQ(11, get_int(second, msgf::kItemCarried1));  // same first number as the extra fields
  auto& attrs = nested<ci::FileAttributes>(second, msgf::kItemFileAttributes, false);
  EXPECT_EQ("1000", get_str(attrs, msgf::kAttrOwnerUid));
  EXPECT_EQ(1700000000, get_int(attrs, msgf::kAttrDeletionTime));
  EXPECT_EQ(0100644, get_int(attrs, msgf::kAttrMode));
  EXPECT_FALSE(is_set(attrs, msgf::kAttrExtendedAttrs));
  auto& extras = list<ci::NameValueMap>(nested<ci::ExtraFields>(second, msgf::kItemExtraFields, false),
                                        msgf::kExtraFieldsEntries, false);
  ASSERT_EQ(1u, extras.size());
  EXPECT_EQ("65536", get_str(extras[0], msgf::kNameValueValue));
}

// --- XML that cannot be read --------------------------------------------------------------------------

std::string doc(const std::string& fields) { return "<msg family=\"14\" type=\"171\">" + fields + "</msg>"; }
// Neither argument is escaped or checked, so the tests can use this to build malformed addresses
// and values as well as valid ones.
std::string int_field(const std::string& address, const std::string& value) {
  return "<f a=\"" + address + "\" k=\"i\">" + value + "</f>";
}
// The root counts as a level too, so the result is one deeper than the argument: nested_docs(63)
// has 64 messages inside each other and nested_docs(64) has 65.
std::string nested_docs(int levels) {
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += "<f a=\"1,1,1,1\" k=\"m\"><msg family=\"14\" type=\"33\">";
    close += "</msg></f>";
  }
  return doc(open + close);
}

// A document with a label that is printed when a check on it fails. The test of accepted limits
// uses the same struct for documents that must be read.
struct BadCase {
  const char* what;
  std::string xml;
};

TEST(MessageXml, refuses_what_it_cannot_read) {
  // Most entries break a single rule in an otherwise valid document, so a refusal points at that
  // rule. Some values are chosen to slip past a careless check: 4294967467 is 2 to the power of 32
  // plus 171, so cutting it to 32 bits would yield the expected type. The NUL case begins with a
  // complete document, which a reader that stops at the NUL would accept.
  const std::vector<BadCase> cases = {
      {"empty", ""},
      {"not xml", "hello"},
      {"unclosed root", "<msg family=\"14\" type=\"171\">"},
      {"mismatched tags", "<msg family=\"14\" type=\"171\"></f>"},
      {"wrong root", "<message family=\"14\" type=\"171\"/>"},
      {"two roots", "<msg family=\"14\" type=\"171\"/><msg family=\"14\" type=\"171\"/>"},
      {"text after the root", "<msg family=\"14\" type=\"171\"/>tail"},
      {"NUL inside", doc("") + std::string(1, '\0') + "<x"},
      {"other family", "<msg family=\"13\" type=\"171\"/>"},
      {"other type", "<msg family=\"14\" type=\"172\"/>"},
      {"missing type", "<msg family=\"14\"/>"},
      {"extra attribute", "<msg family=\"14\" type=\"171\" x=\"1\"/>"},
      {"repeated attribute", "<msg family=\"14\" family=\"14\" type=\"171\"/>"},
      {"family with sign", "<msg family=\"+14\" type=\"171\"/>"},
      {"family with blank", "<msg family=\" 14\" type=\"171\"/>"},
      {"type beyond int", "<msg family=\"14\" type=\"4294967467\"/>"},
      {"text in a message", doc("text")},
      {"other element in a message", doc("<g/>")},
      {"three part address", doc(int_field("1,1,1", "1"))},
      {"five part address", doc(int_field("1,1,1,1,1", "1"))},
      {"empty address part", doc(int_field("1,,1,1", "1"))},
      {"field number beyond short", doc(int_field("32768,1,1,1", "1"))},
      {"field number below short", doc(int_field("1,-32769,1,1", "1"))},
      {"negative class id", doc(int_field("1,1,-1,1", "1"))},
      {"field id beyond unsigned", doc(int_field("1,1,1,4294967296", "1"))},
      {"hexadecimal address", doc(int_field("1,1,0x10,1", "1"))},
      {"integer with letters", doc(int_field("1,1,1,1", "12a"))},
      {"empty integer", doc(int_field("1,1,1,1", ""))},
      {"integer with blank", doc(int_field("1,1,1,1", " 1"))},
      {"integer beyond 64 bits", doc(int_field("1,1,1,1", "9223372036854775808"))},
      {"integer below 64 bits", doc(int_field("1,1,1,1", "-9223372036854775809"))},
      {"unknown kind", doc("<f a=\"1,1,1,1\" k=\"x\">1</f>")},
      {"missing kind", doc("<f a=\"1,1,1,1\">1</f>")},
      {"element in a string", doc("<f a=\"1,1,1,1\" k=\"s\">a<b/></f>")},
      {"message field without message", doc("<f a=\"1,1,1,1\" k=\"m\"></f>")},
      {"message field with two", doc("<f a=\"1,1,1,1\" k=\"m\"><msg family=\"1\" type=\"1\"/>"
                                     "<msg family=\"1\" type=\"1\"/></f>")},
      {"message field with text", doc("<f a=\"1,1,1,1\" k=\"m\">x</f>")},
      {"message list with a value", doc("<f a=\"1,1,1,1\" k=\"lm\"><v>1</v></f>")},
      {"nested message without pair", doc("<f a=\"1,1,1,1\" k=\"lm\"><msg/></f>")},
      {"integer list beyond 32 bits", doc("<f a=\"1,1,1,1\" k=\"li\"><v>2147483648</v></f>")},
      {"integer list with text", doc("<f a=\"1,1,1,1\" k=\"li\"><v>a</v></f>")},
      {"integer list with empty value", doc("<f a=\"1,1,1,1\" k=\"li\"><v/></f>")},
      {"string list with other element", doc("<f a=\"1,1,1,1\" k=\"ls\"><w>a</w></f>")},
      {"fault deep inside",
       doc("<f a=\"1,1,1,1\" k=\"m\"><msg family=\"14\" type=\"33\">" + int_field("1,1,1,1", "x") + "</msg></f>")},
      {"nested 65 levels", nested_docs(64)},
      {"nested 10000 levels", nested_docs(10000)},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
       "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
           doc("<f a=\"1,1,1,1\" k=\"s\">&lol3;</f>")},
      {"external entity",
       "<!DOCTYPE msg [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" + doc("<f a=\"1,1,1,1\" k=\"s\">&xxe;</f>")},
      {"doctype alone", "<!DOCTYPE msg>" + doc("")},
  };
  for (const BadCase& c : cases) {
    // A fresh message for each case keeps fields read from one document out of the checks on the
    // next.
    ci::RKSearchResp m;
    EXPECT_NE(0, m.unserialize(c.xml)) << c.what;
    std::string xml;
    EXPECT_EQ(0, m.serialize(xml, false)) << c.what;  // whatever was read stays usable
    // The text "root:" would appear if the external entity had been replaced by the contents of
    // the file it names. The check runs for each case, though only that one refers to a file.
    EXPECT_EQ(std::string::npos, xml.find("root:")) << c.what;
  }
}

TEST(MessageXml, accepts_the_limits_themselves) {
  // Counterparts of the refusals above, one step inside each limit: 64 levels pass where 65 fail,
  // and 9223372036854775807 passes where the next integer fails. The address with the largest
  // class id needs an unsigned long of 64 bits.
  const std::vector<BadCase> cases = {
      {"largest integer", doc(int_field("1,1,1,1", "9223372036854775807"))},
      {"smallest integer", doc(int_field("1,1,1,1", "-9223372036854775808"))},
      {"extreme address", doc(int_field("-32768,32767,18446744073709551615,4294967295", "1"))},
      {"nested 64 levels", nested_docs(63)},
      {"undeclared entity stays text", doc("<f a=\"1,1,1,1\" k=\"s\">&xxe;</f>")},
  };
  for (const BadCase& c : cases) {
    ci::RKSearchResp m;
    EXPECT_EQ(0, m.unserialize(c.xml)) << c.what;
  }
  ci::RKSearchResp m;
  // Takes the last entry of the table, so the undeclared entity must stay at the end. With no
  // declaration to expand, the reference is kept as the literal text.
  ASSERT_EQ(0, m.unserialize(cases.back().xml));
  EXPECT_EQ("&xxe;", m.getstring(1, 1, 1, 1));
}

TEST(MessageXml, refuses_a_document_over_64_mib_and_reads_one_at_the_limit) {
  const std::string head = "<msg family=\"14\" type=\"171\"><f a=\"1,1,1,1\" k=\"s\">";
  const std::string tail = "</f></msg>";
  const size_t limit = 64u * 1024 * 1024;
  // The filler is sized so that the whole document, tags included, is exactly 64 MiB, or 67108864
  // bytes. The limit applies to the XML and not to the string inside it.
  std::string xml = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ci::RKSearchResp m;
  ASSERT_EQ(0, m.unserialize(xml));
  EXPECT_EQ(limit - head.size() - tail.size(), m.getstring(1, 1, 1, 1).size());
  // The extra bytes go inside the text, so the document stays well formed and only its size can
  // cause the refusal.
  xml.insert(head.size(), 1024 * 1024 + 1, 'y');
  EXPECT_NE(0, m.unserialize(xml));
}

TEST(MessageXml, refuses_every_truncation_of_a_valid_document) {
  CNMessageBase m(14, 171);
  fill_sample(m);
  const std::string xml = xml_of(m);
  // Starts with no bytes at all and stops one short of the full length, because the complete
  // document is valid. Since the sample holds a field of each kind, the cuts fall inside each form
  // the writer produces.
  for (size_t n = 0; n < xml.size(); ++n) {
    CNMessageBase r(14, 171);
    ASSERT_NE(0, r.unserialize(xml.substr(0, n))) << "accepted the first " << n << " bytes";
  }
}

TEST(MessageXml, a_refused_document_keeps_the_fields_read_before_the_fault) {
  ci::RKSearchResp m;
  // The first field is valid and the second is not. Reading stops at the second, and the first
  // stays in the message even though the call reports failure.
  EXPECT_NE(0, m.unserialize(doc(int_field("1,1,1,1", "5") + int_field("2,2,2,2", "bad"))));
  EXPECT_EQ(5, m.getint64(1, 1, 1));
  EXPECT_FALSE(m.isSet(2, 2, 2));
  // A nested message at fault is not stored, however much of it was read.
  const std::string bad_nested = "<f a=\"2,2,2,2\" k=\"m\"><msg family=\"14\" type=\"33\">" +
                                 int_field("3,3,3,3", "1") + "<g/></msg></f>";
  // The field 3,3,3,3 inside the nested message was readable, but the stray element after it makes
  // the nested message fail as a whole, so the outer field is not set.
  EXPECT_NE(0, m.unserialize(doc(int_field("1,1,1,1", "5") + bad_nested)));
  EXPECT_EQ(5, m.getint64(1, 1, 1));
  EXPECT_FALSE(m.isSet(2, 2, 2));
  // A stray child of the root is found before any field is read.
  EXPECT_NE(0, m.unserialize(doc(int_field("1,1,1,1", "5") + "<g/>")));
  // The message still held 5 at this address from the call before. Finding it unset shows that a
  // refused document clears the earlier contents as well.
  EXPECT_FALSE(m.isSet(1, 1, 1));
}

// What documents read as, written back. A later field of an address already read replaces the
// earlier one in its place, whether the message holds a few fields or enough to be indexed.
TEST(MessageXml, reads_documents_into_the_fields_the_layout_writes) {
  auto str_field = [](const std::string& address, const std::string& value) {
    return "<f a=\"" + address + "\" k=\"s\">" + value + "</f>";
  };
  // Inside this test the name hides the nested template from above: it builds XML text and touches
  // no message.
  auto nested = [](const std::string& fields) {
    return "<f a=\"1,1,1,1\" k=\"m\"><msg family=\"14\" type=\"33\">" + fields + "</msg></f>";
  };
  std::string many;
  std::string many_written;
  for (int i = 1; i <= 20; ++i) {
    const std::string address = "1,1,1," + std::to_string(i);
    many += int_field(address, std::to_string(i));
    // The third field is expected as a string with address 1,2,1,3, in third place. The field
    // appended after the loop shares its first number, class id and field id with it and so
    // replaces it there, second number and kind included.
    many_written += i == 3 ? str_field("1,2,1,3", "x") : int_field(address, std::to_string(i));
  }
  many += str_field("1,2,1,3", "x");
  // Each pair holds a document and the form in which it is written back. In the first, 1,3,1,1
  // replaces the value read from 1,1,1,1 and keeps its place ahead of 2,2,2,2. The others cover a
  // change of kind, the same rule inside a nested message, blanks that are dropped, an empty list
  // that disappears, and numbers such as 007 and -0 that are written in their shortest form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc(int_field("1,1,1,1", "5") + int_field("2,2,2,2", "6") + int_field("1,3,1,1", "7")),
       doc(int_field("1,3,1,1", "7") + int_field("2,2,2,2", "6"))},
      {doc(int_field("1,1,1,1", "5") + str_field("2,2,2,2", "a") + str_field("1,1,1,1", "b")),
       doc(str_field("1,1,1,1", "b") + str_field("2,2,2,2", "a"))},
      {doc(nested(int_field("3,3,3,3", "1") + int_field("3,4,3,3", "2"))), doc(nested(int_field("3,4,3,3", "2")))},
      {doc(many), doc(many_written)},
      {doc(" " + int_field("1,1,1,1", "5") + "\n\t<f a=\"2,2,2,2\" k=\"li\"> <v>1</v> <v>2</v> </f> "),
       doc(int_field("1,1,1,1", "5") + "<f a=\"2,2,2,2\" k=\"li\"><v>1</v><v>2</v></f>")},
      {doc("<f a=\"1,1,1,1\" k=\"lm\"> </f>" + int_field("2,2,2,2", "1")), doc(int_field("2,2,2,2", "1"))},
      {doc(int_field("-0,007,000000000000000000000000042,0", "-0")), doc(int_field("0,7,42,0", "0"))},
  };
  for (const auto& [xml, written] : cases) {
    ci::RKSearchResp m;
    EXPECT_EQ(0, m.unserialize(xml)) << xml;
    EXPECT_EQ(written, xml_of(m)) << xml;
  }
}

// Texts longer than the writer gathers at once, plain and with references, are written whole.
TEST(MessageXml, long_texts_are_written_whole) {
  // The sizes lie just below, at and just above 4096, and 9000 is more than twice that, so a text
  // ending exactly at such a boundary and one spanning several pieces are both tried.
  for (size_t n : {4095u, 4096u, 4097u, 9000u}) {
    for (bool with_references : {false, true}) {
      std::string text(n, 'a');
      std::string escaped;
      for (size_t i = 0; i < n; ++i) {
        // Index 0 qualifies, so the text starts with a reference, and another follows after each
        // 97 characters. Escaping adds four bytes per reference: 4095 characters hold 43 of them
        // and grow to 4267 bytes, which moves the references across the boundary at 4096.
        if (with_references && i % 97 == 0) text[i] = '&';
        escaped += text[i] == '&' ? "&amp;" : std::string(1, text[i]);
      }
      CNMessageBase m(14, 171);
      m.setstring(1, 1, text, 1, 1);
      // A field after the long text shows that the writer goes on correctly once the text is out,
      // with nothing lost or repeated between the two.
      m.setint64(2, 2, 7, 2, 2);
      const std::string xml = xml_of(m);
      EXPECT_EQ(doc("<f a=\"1,1,1,1\" k=\"s\">" + escaped + "</f>" + int_field("2,2,2,2", "7")), xml) << n;
      CNMessageBase r(14, 171);
      ASSERT_EQ(0, r.unserialize(xml)) << n;
      EXPECT_EQ(text, r.getstring(1, 1, 1, 1)) << n;
    }
  }
}

}  // namespace
