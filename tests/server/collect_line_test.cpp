// The collect-line parser reads what the library's writer produces, byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collect_line.h"

namespace iiface_server {
namespace {

// The fallbacks given to value_or differ from the values expected, so a field the parser left
// unset fails its check instead of passing by accident.
TEST(CollectLine, ReadsAnAddOfARegularFile) {
  CollectEntry e;
  // An empty string means the line was read; otherwise the returned text is the reason. ASSERT
  // stops the test there, since the checks below would only look at an entry that was not filled.
  ASSERT_EQ("", parse_collect_line("*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<VTMS>1700000000|<ADDV>1|<VGID>V1"
                                   "|<BAP>O1|<EPG>P1|<OTYP>1|<FS>42|<MODE>33188|<UID>1000|<GID>1000|<ATIME>1700000000"
                                   "|<CTIME>1700000000|<MTIME>1700000000|<DTIM>0|<CPRP>custom_color:red|<LFN>a.txt|",
                                   &e));
  EXPECT_EQ(CollectOp::kAdd, e.op);
  EXPECT_EQ("V1", e.version_guid);
  EXPECT_EQ("O1", e.object_guid);
  EXPECT_EQ("P1", e.parent_guid.value_or(""));
  // The value has 19 digits and needs a 64-bit field. VTMS, checked next, is stored apart from it
  // and is not derived from it.
  EXPECT_EQ(1700000000123456789LL, e.vtime.value_or(0));
  EXPECT_EQ(1700000000, e.vtime_sec.value_or(0));
  EXPECT_EQ(33188, e.mode.value_or(0));
  // DTIM is present with the value 0, so the fallback has to be -1; with 0 a missing field would
  // look the same.
  EXPECT_EQ(0, e.dtime.value_or(-1));
  EXPECT_EQ("a.txt", e.leaf_name.value_or(""));
  EXPECT_EQ(42, e.size.value_or(0));
  EXPECT_FALSE(e.extent_size.has_value());
  // The custom_ prefix is dropped and the rest is split at the colon: custom_color:red becomes key
  // color with value red.
  EXPECT_EQ("red", e.custom_props.at("color"));
}

TEST(CollectLine, ReadsADeleteAndAnExtentUpdate) {
  CollectEntry e;
  // A delete needs no VTIM, which an add must have; what it cannot do without is DTIM. Both rules
  // are in the table of refusals below.
  ASSERT_EQ("", parse_collect_line("*??|<DEL>|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|<MODE>33188|<DTIM>1700000500"
                                   "|<LFN>a.txt|", &e));
  EXPECT_EQ(CollectOp::kDelete, e.op);
  EXPECT_EQ(1700000500, e.dtime.value_or(0));
  // The same entry is used again on purpose: the delete above left a parent GUID and a deletion
  // time in it.
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<UKEY>X7|<BAP>O1|<OTYP>1|<FS>1048576|<IEXT>1|<EXTN>3|<LFN>a.txt|", &e));
  EXPECT_EQ(CollectOp::kUpdate, e.op);
  EXPECT_TRUE(e.keyed_by_version);
  // UKEY fills the same field as VGID, and keyed_by_version tells which of the two tags the line
  // carried. That is why a line with both is refused as a repeat.
  EXPECT_EQ("X7", e.version_guid);
  EXPECT_EQ(3, e.extent_number.value_or(0));
  // The delete line had set this to P1, so the parser must clear what an earlier line left in the
  // entry; otherwise one item's parent would leak into the next.
  EXPECT_FALSE(e.parent_guid.has_value());
  EXPECT_FALSE(e.vtime.has_value());
}

TEST(CollectLine, KeyedByVersionWithoutObjectTakesTheVersionAsObject) {
  CollectEntry e;
  // BAP is present but empty, which counts as no object GUID; the X7 from UKEY then stands in for
  // it.
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<UKEY>X7|<BAP>|<IEXT>1|", &e));
  EXPECT_EQ("X7", e.object_guid);
}

TEST(CollectLine, EmptyValuesAndValuesWithAngleBracketsAreText) {
  CollectEntry e;
  // A value runs up to the next '|', so angle brackets inside it do not start a tag. In a<b>c the
  // <b> stays text.
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<ADDV>1|<VGID>V|<BAP>O|<LFN>|<LNKT>a<b>c|<XATTR>|", &e));
  // The fallback x tells a tag that was given with an empty value from one that was not given at
  // all.
  EXPECT_EQ("", e.leaf_name.value_or("x"));
  EXPECT_EQ("a<b>c", e.link_target.value_or(""));
  EXPECT_EQ("", e.xattr.value_or("x"));
}

// The library writes an add without a version GUID when the file server gave none.
TEST(CollectLine, ReadsAnAddWithoutVersionGuid) {
  CollectEntry e;
  ASSERT_EQ("", parse_collect_line("*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<VTMS>1700000000|<ADDV>1|<BAP>O1"
                                   "|<EPG>P1|<OTYP>1|<FS>42|<LFN>a.txt|", &e));
  EXPECT_EQ(CollectOp::kAdd, e.op);
  EXPECT_TRUE(e.op_given);
  // The version GUID is a plain string, not an optional, so a missing VGID shows as empty. The
  // line is still accepted because BAP identifies the item.
  EXPECT_EQ("", e.version_guid);
  EXPECT_EQ("O1", e.object_guid);
  EXPECT_EQ(42, e.size.value_or(0));
}

// A record without a kind is written without an operation tag; it is read as an update.
TEST(CollectLine, ReadsALineWithoutOperationTagAsAnUpdate) {
  CollectEntry e;
  ASSERT_EQ("", parse_collect_line("*??|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<FS>7|<LFN>b.txt|", &e));
  EXPECT_EQ(CollectOp::kUpdate, e.op);
  // The operation reads as kUpdate with or without an <UPD> tag; only op_given keeps the two
  // apart.
  EXPECT_FALSE(e.op_given);
  EXPECT_EQ("V1", e.version_guid);
  EXPECT_EQ(7, e.size.value_or(0));
  EXPECT_EQ("b.txt", e.leaf_name.value_or(""));
  // A carriage return is part of a name (the library writes such names as they are).
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<VGID>V|<BAP>O|<LFN>a\rb|", &e));
  EXPECT_EQ("a\rb", e.leaf_name.value_or(""));
  // An extent record without a kind keeps its extent fields.
  ASSERT_EQ("", parse_collect_line("*??|<BAP>O1|<OTYP>1|<FS>1048576|<IEXT>1|<EXTN>2|", &e));
  EXPECT_EQ(CollectOp::kUpdate, e.op);
  EXPECT_EQ(1, e.is_extent.value_or(0));
  EXPECT_EQ(2, e.extent_number.value_or(-1));
}

// Values that the plain form cannot carry arrive coded ("<NAME%>", percent escapes) and are read
// back to their bytes; a plain value keeps every '%' as it is.
TEST(CollectLine, CodedValuesAreReadBackToTheirBytes) {
  CollectEntry e;
  // The line has to be cut at '|' and '<' before escapes are decoded. Decoding first would turn
  // V%7C1 into V|1 and end the value after the V.
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<VGID%>V%7C1|<BAP%>O%3C1|<EPG%>P%3E1|<LNKT%>a%0Ab|<XATTR%>x%00y"
                                   "|<CPRP%>custom_:|<CPRP%>custom_a%3Ab:c%3Ad|<CPRP>custom_p:100%|<LFN%>%7C%3CERP%3Ex|",
                                   &e));
  EXPECT_EQ("V|1", e.version_guid);
  EXPECT_EQ("O<1", e.object_guid);
  EXPECT_EQ("P>1", e.parent_guid.value_or(""));
  EXPECT_EQ("a\nb", e.link_target.value_or(""));
  // The length 3 is needed because a plain literal would end at the NUL. A NUL is accepted here as
  // %00, while a raw one makes the whole line unreadable.
  EXPECT_EQ(std::string("x\0y", 3), e.xattr.value_or(""));
  // The decoded text looks like a tag but stays part of the name; written plainly, <ERP> would be
  // refused as an unknown tag.
  EXPECT_EQ("|<ERP>x", e.leaf_name.value_or(""));
  // CPRP may repeat, unlike LFN or FS. Key and value are split at the plain colon before decoding:
  // a%3Ab:c%3Ad gives a:b and c:d, where decoding first would leave three colons to choose from.
  // custom_: gives an empty key with an empty value, and the uncoded 100% keeps its percent sign.
  EXPECT_EQ((std::map<std::string, std::string>{{"", ""}, {"a:b", "c:d"}, {"p", "100%"}}), e.custom_props);
  ASSERT_EQ("", parse_collect_line("*??|<UPD>|<UKEY%>X%25|<BAP>|<IEXT>1|", &e));
  EXPECT_TRUE(e.keyed_by_version);
  // The object GUID is taken from the decoded version, X%, and not from the X%25 in the line.
  EXPECT_EQ("X%", e.object_guid);
}

TEST(CollectLine, RefusesWhatCannotBeRead) {
  // Each pair is a line and the exact reason expected. The line with the NUL is built with its
  // length, 34 bytes, because a literal alone would be cut at the NUL and then fail for its
  // missing final '|' instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"|<ADD>|<VTIM>1|<VGID>V|<BAP>O|", "line does not begin with *??"},
      {"*??|<ADD>|<VTIM>1|<VGID>V|<BAP>O", "line does not end with |"},
      {std::string("*??|<UPD>|<VGID>V|<BAP>O|<LFN>a\0b|", 34), "line holds a NUL"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<FS>12x|", "bad number for <FS>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<FS>-|", "bad number for <FS>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<UID>-1|", "bad number for <UID>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<FS>1|<FS>2|", "repeated <FS>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<LFN>a|<LFN>b|", "repeated <LFN>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<BAP>O|", "repeated <BAP>"},
      {"*??|<UPD>|<VGID>V|<UKEY>V|<BAP>O|", "repeated <VGID/UKEY>"},
      {"*??|<UPD>|<UPD>|<VGID>V|<BAP>O|", "repeated <operation>"},
      {"*??|<ADD>|<DEL>|<VTIM>1|<VGID>V|<BAP>O|", "repeated <operation>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<EVIL>1|", "unknown tag <EVIL>"},
      {"*??|<UPD>|<FS>1|", "no item identity (BAP, VGID or UKEY)"},
      {"*??|<FS>1|", "no item identity (BAP, VGID or UKEY)"},
      {"*??|<ADD>|<VGID>V|<BAP>O|", "ADD without VTIM"},
      {"*??|<ADD>|<VTIM>1|<VGID>V|", "ADD without BAP"},
      {"*??|<DEL>|<VGID>V|<BAP>O|", "DEL without DTIM"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<LFN>a/b|", "LFN holds a '/'"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<CPRP>color:red|", "CPRP without the custom_ prefix"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<CPRP>custom_red|", "CPRP without key:value"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<LFN%>a%7|", "bad escape in <LFN%>"},
      {"*??|<UPD>|<VGID%>V%zz|<BAP>O|", "bad escape in <VGID%>"},
      {"*??|<UPD>|<VGID>V|<BAP%>%|", "bad escape in <BAP%>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<CPRP%>custom_k:%x|", "bad escape in a coded value"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<FS%>1|", "coded value of a tag that carries no text"},
      {"*??|<UPD>|<VGID%>|<BAP>O|", "<VGID> without a value"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<NEW%>x|", "unknown tag <NEW>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<ERP>/5/a|", "unknown tag <ERP>"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<LFN%>a%2Fb|", "LFN holds a '/'"},
      {"*??|<UPD>|<VGID>V|<BAP>O||", "tag does not begin with |<"},
      {"*??|<UPD>|<VGID>V|<BAP>O|<LFN|", "tag name without >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A fresh entry for each line keeps a refused one from affecting the next.
    CollectEntry e;
    // Success is the empty string and no expected reason is empty, so a line that is wrongly
    // accepted fails here as well.
    EXPECT_EQ(c.second, parse_collect_line(c.first, &e));
  }
}

}  // namespace
}  // namespace iiface_server
