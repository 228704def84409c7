// The two-key cache: key comparison by case setting, replacement, deletion by key 2, the release
// callback called exactly once for every element dropped, and the dump.
#include <stdarg.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_cache.h"
#include "log_writer.h"
#include "text_util.h"

namespace {

// An element with its own key texts, as a caller allocates it.
// Each carries a serial number, since a freed element's address may come back for the next one.
struct OwnedElement {
  // The element points into the key strings of this same object, so the pointers are set only
  // after both strings are in their final place. Copying or moving the struct would leave them
  // pointing into the old one, which is why it is made once and then handled by pointer.
  OwnedElement(int serial, std::string k1, std::string k2)
      : serial(serial), key1(std::move(k1)), key2(std::move(k2)) {
    elem.key1 = key1.c_str();
    elem.key2 = key2.c_str();
    elem.key1_len = static_cast<unsigned int>(key1.size());
    elem.key2_len = static_cast<unsigned int>(key2.size());
    // The release callback receives only the element; this leads it back to the object that has to
    // be deleted.
    elem.user_data = this;
    elem.flags = 8;
  }
  generic_cache_element elem{};
  int serial;
  std::string key1;
  std::string key2;
};

// Releases seen by the callback, per element serial; the callback frees the element like the
// library does.
std::map<int, int>* g_releases = nullptr;

// A plain function without access to the fixture, so it counts through g_releases. The count comes
// before the delete because serial is gone afterwards, and elem is part of the deleted object too.
void CountAndFree(generic_cache_element* elem) {
  auto* owned = static_cast<OwnedElement*>(elem->user_data);
  ++(*g_releases)[owned->serial];
  delete owned;
}

// What a test remembers of an element it handed over. serial stays usable after the cache has
// freed the element; elem may then be neither followed nor taken as proof of identity.
struct Stored {
  int serial;
  generic_cache_element* elem;
};

// Keeps a ledger of ownership: remember() numbers each element and gives it to the cache, the
// callback counts releases by that number, and TearDown() destroys the cache and expects each
// number exactly once. A test that destroys the cache itself must set cache_ to null, or it would
// be destroyed twice.
class GenericCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { g_releases = &releases_; }
  void TearDown() override {
    // Comes before the checks because destroying the cache releases what it still holds. cache_
    // may be null here.
    generic_cache_del_cache(cache_);
    // Every element stored was released, and none twice.
    EXPECT_EQ(releases_.size(), static_cast<size_t>(serials_));
    for (const auto& kv : releases_) EXPECT_EQ(kv.second, 1) << "element released more than once";
    g_releases = nullptr;
  }

  void make(bool case_sensitive) {
    cache_ = generic_cache_init_cache(1408 * 10, 704, CountAndFree, nullptr, nullptr, case_sensitive,
                                      case_sensitive);
    ASSERT_NE(cache_, nullptr);
  }
  // Stores a rename of from to to under from.
  Stored remember(const std::string& from, const std::string& to) {
    // There is no matching delete in the tests: once the update succeeds the cache owns the
    // element and frees it through CountAndFree().
    auto* owned = new OwnedElement(++serials_, from, to);
    EXPECT_EQ(generic_cache_update_with_key1(cache_, from.c_str(), static_cast<int>(from.size()), &owned->elem), 0);
    return Stored{owned->serial, &owned->elem};
  }
  generic_cache_element* find(const std::string& key) {
    return generic_cache_find_element_with_key1(cache_, key.c_str(), static_cast<int>(key.size()));
  }
  // Returns how many elements were dropped, which can be more than one since several elements may
  // share a key 2.
  int forget_target(const std::string& key2) {
    return generic_cache_delete_with_key2(cache_, key2.c_str(), static_cast<int>(key2.size()));
  }
  bool released(const Stored& stored) const { return releases_.count(stored.serial) != 0; }

  generic_cache* cache_ = nullptr;
  std::map<int, int> releases_;
  int serials_ = 0;
};

TEST_F(GenericCacheTest, KeysFollowTheCaseSetting) {
  // "/Share/Di" is a prefix of the stored key, so lengths have to agree as well. In the last row
  // only the letter a changes case; the two bytes after it are equal in both keys and must not
  // disturb the match.
  struct Case {
    bool case_sensitive;
    const char* stored;
    const char* asked;
    bool found;
  } cases[] = {
      {false, "/Share/Dir", "/share/DIR", true}, {false, "/Share/Dir", "/Share/Dir", true},
      {false, "/Share/Dir", "/Share/Di", false}, {true, "/Share/Dir", "/share/dir", false},
      {true, "/Share/Dir", "/Share/Dir", true},  {false, "/a\xC3\x84", "/A\xC3\x84", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " asked as " + c.asked);
    make(c.case_sensitive);
    Stored stored = remember(c.stored, "/to");
    EXPECT_EQ(find(c.asked), c.found ? stored.elem : nullptr);
    // Key 2 was stored as "/to", so this checks the case setting for the second key too. Where it
    // gives 0, the element is left for the cache's destruction to release.
    EXPECT_EQ(forget_target("/TO"), c.case_sensitive ? 0 : 1);
    generic_cache_del_cache(cache_);
    cache_ = nullptr;
  }
}

TEST_F(GenericCacheTest, UpdateReplacesAndReleasesTheOldElement) {
  make(true);
  Stored first = remember("/a", "/b");
  // The same key 1 with another key 2: the update itself releases the old element, without waiting
  // for a later cleanup.
  Stored second = remember("/a", "/c");
  EXPECT_TRUE(released(first));
  EXPECT_FALSE(released(second));
  EXPECT_EQ(generic_cache_count(cache_), 1);
  EXPECT_EQ(find("/a"), second.elem);
  // The replaced element's key 2 no longer leads anywhere.
  EXPECT_EQ(forget_target("/b"), 0);
  EXPECT_EQ(find("/a"), second.elem);
  EXPECT_EQ(forget_target("/c"), 1);
  EXPECT_TRUE(released(second));
  EXPECT_EQ(generic_cache_count(cache_), 0);
}

TEST_F(GenericCacheTest, StoringTheStoredElementAgainKeepsIt) {
  make(true);
  Stored elem = remember("/a", "/b");
  // Replacing normally frees the old element, but here the old one is also the new one, and
  // freeing it would leave the cache with a dead pointer.
  ASSERT_EQ(generic_cache_update_with_key1(cache_, "/a", 2, elem.elem), 0);
  EXPECT_FALSE(released(elem));
  EXPECT_EQ(generic_cache_count(cache_), 1);
  EXPECT_EQ(forget_target("/b"), 1);
}

TEST_F(GenericCacheTest, DeleteWithKey2DropsEveryMatchOnly) {
  make(false);
  Stored a = remember("/a", "/target");
  Stored b = remember("/b", "/TARGET");
  Stored c = remember("/c", "/other");
  // The stored "/target" and "/TARGET" both match this third spelling, hence 2.
  EXPECT_EQ(forget_target("/Target"), 2);
  EXPECT_TRUE(released(a));
  EXPECT_TRUE(released(b));
  EXPECT_FALSE(released(c));
  EXPECT_EQ(find("/a"), nullptr);
  EXPECT_EQ(find("/c"), c.elem);
  EXPECT_EQ(forget_target("/target"), 0);
}

TEST_F(GenericCacheTest, RemoveAllAndDestructionReleaseEachElementOnce) {
  make(true);
  std::vector<Stored> elems;
  for (int i = 0; i < 100; ++i) elems.push_back(remember("/from" + std::to_string(i), "/to" + std::to_string(i)));
  generic_cache_remove_all(cache_);
  EXPECT_EQ(generic_cache_count(cache_), 0);
  EXPECT_EQ(releases_.size(), 100u);
  for (const Stored& e : elems) EXPECT_TRUE(released(e));
  // The cache stays usable after being emptied. This element is the 101st release, made by the
  // destruction below.
  Stored last = remember("/x", "/y");
  generic_cache_del_cache(cache_);
  cache_ = nullptr;
  EXPECT_TRUE(released(last));
  EXPECT_EQ(releases_.size(), 101u);
}

TEST_F(GenericCacheTest, RefusedElementStaysTheCallers) {
  make(true);
  // Lives on the stack and is not counted in serials_. If a refused update passed it to the
  // callback, CountAndFree() would delete an object that was never allocated with new.
  OwnedElement owned(0, "/a", "/b");
  EXPECT_NE(generic_cache_update_with_key1(nullptr, "/a", 2, &owned.elem), 0);
  EXPECT_NE(generic_cache_update_with_key1(cache_, nullptr, 2, &owned.elem), 0);
  EXPECT_NE(generic_cache_update_with_key1(cache_, "/a", 2, nullptr), 0);
  EXPECT_TRUE(releases_.empty());
  EXPECT_EQ(generic_cache_count(cache_), 0);
  generic_cache_del_cache(nullptr);  // accepted, does nothing
}

// Collects written lines.
class CapturingLog : public CLogWriterInterface {
 public:
  explicit CapturingLog(int level) : level_(level) {}
  int GetLevel() override { return level_; }
  // Records whatever arrives without looking at the level, so an empty quiet log shows that the
  // level was checked before the call.
  int WriteLog(int level, const char*, int, int, int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    lines.push_back(FXString::FormatV(format, args));
    va_end(args);
    return 0;
  }
  std::vector<std::string> lines;

 private:
  int level_;
};

TEST_F(GenericCacheTest, DumpWritesElementsAtLevel7Only) {
  make(true);
  remember("/dumped/from", "/dumped/to");
  std::shared_ptr<CLogWriterInterface> saved = g_ptrLogWriter;
  auto quiet = std::make_shared<CapturingLog>(6);
  auto verbose = std::make_shared<CapturingLog>(7);
  g_ptrLogWriter = quiet;
  generic_cache_dump_cache(cache_);
  g_ptrLogWriter = verbose;
  generic_cache_dump_cache(cache_);
  // Put back before the first ASSERT, since a failed one leaves the function and later tests would
  // log into this test's writer.
  g_ptrLogWriter = saved;
  EXPECT_TRUE(quiet->lines.empty());
  // One line comes ahead of the element, so its two keys are looked for in the second.
  ASSERT_EQ(verbose->lines.size(), 2u);
  EXPECT_NE(verbose->lines[1].find("/dumped/from"), std::string::npos);
  EXPECT_NE(verbose->lines[1].find("/dumped/to"), std::string::npos);
}

}  // namespace
