// The lifecycle against the reference server: what a successful init sets up, the checks and
// failures of init with their codes and messages, the failure release (nothing left behind, callable
// again), the save directory, cleanup and the replay of what a destroyed object left in its journal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <vector>

#include "fault_seam.h"
#include "iface_peer.h"
#include "log_capture.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class init_test : public ShareFixture {
 protected:
  void TearDown() override { fault_seam::Disarm(); }

  std::unique_ptr<index_iface> make(const char* share, const char* suffix = nullptr, uint64_t subclient = kSubclient,
                                    uint32_t flush_after_count = 0) {
    args_ = index_iface_peer::make_args(index_root_.c_str(), share, suffix, subclient, flush_after_count);
    return std::make_unique<index_iface>(args_);
  }
  // After a failed init: every object init creates is gone and the flush thread is not running.
  static void expect_released(index_iface& i) {
    index_iface_peer p(i);
    EXPECT_EQ(p.root_props(), nullptr);
    EXPECT_FALSE(p.journal_open());
    EXPECT_EQ(p.cl_lock(), nullptr);
    EXPECT_EQ(p.flush_event(), nullptr);
    EXPECT_EQ(p.flush_thread(), nullptr);
    EXPECT_EQ(p.collect_handler(), nullptr);
    EXPECT_EQ(p.curl_cache(), nullptr);
    EXPECT_EQ(p.cur_ren_cache(), nullptr);
    EXPECT_EQ(p.old_ren_cache(), nullptr);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(p.generation_at(k).items.buckets, nullptr);
      EXPECT_EQ(p.generation_at(k).parents.buckets, nullptr);
    }
    EXPECT_FALSE(p.thread_running());
    EXPECT_FALSE(p.initialized());
  }

  index_iface::args args_;
};

TEST(init_paths, collect_and_save_directories_follow_share_and_suffix) {
  struct {
    const char* share;
    const char* suffix;
    const char* collect_dir;
  } const cases[] = {{"s", nullptr, "/r/s"}, {"s", "x", "/r/s-x"}, {"s", "", "/r/s-"}, {"other", nullptr, "/r/other"}};
  for (const auto& c : cases) {
    index_iface::args a = index_iface_peer::make_args("/r", c.share, c.suffix);
    index_iface i(a);
    index_iface_peer p(i);
    EXPECT_EQ(p.collect_dir(), c.collect_dir);
    EXPECT_EQ(p.journal_save_dir(), "/r.bkp");
    EXPECT_EQ(p.sync_folder(), "/");
    EXPECT_EQ(i.get_num_async_browses(), 0u);
  }
}

TEST_F(init_test, a_successful_init_sets_up_everything_once) {
  auto iface = make(kShare);
  index_iface_peer p(*iface);
  ASSERT_EQ(iface->init(), 0);
  EXPECT_TRUE(p.initialized());
  EXPECT_TRUE(p.thread_running());
  EXPECT_EQ(p.client_id(), 34u);
  EXPECT_EQ(p.search_url(), server_->base_url() + "RKWebService.svc/doWebSearch");
  EXPECT_EQ(p.sync_folder(), "/5");
  EXPECT_EQ(p.cloud_id(), 7);
  EXPECT_EQ(p.flush_after_count(), 1000u);
  EXPECT_EQ(p.num_buckets(), 512);
  EXPECT_EQ(p.collect_file_path(), collect_file());
  EXPECT_EQ(p.cur_journal_file(), journal_path(1));
  EXPECT_TRUE(exists(journal_path(1)));
  EXPECT_EQ(p.journal_save_dir(), index_root_ + ".bkp");
  EXPECT_TRUE(exists(index_root_ + ".bkp"));
  EXPECT_EQ(iface->get_query_status_msg(), "operational");
  EXPECT_NE(iface->get_flush_status_msg(), "");
  RkComplexLock* lock = p.cl_lock();
  EXPECT_EQ(iface->init(), 0);  // changes nothing
  EXPECT_EQ(p.cl_lock(), lock);
  EXPECT_EQ(p.journal_seq(), 1u);
}

TEST_F(init_test, checks_refuse_bad_arguments_and_leave_nothing_behind) {
  struct bad_case {
    const char* name;
    const char* share;
    const char* suffix;
    uint64_t subclient;
    int code;
    const char* message;
  };
  const bad_case cases[] = {
      {"subclient 0", kShare, nullptr, 0, EINVAL, "INDEX_IFACE: Error: subclient_id value [0] is invalid."},
      {"empty share", "", nullptr, kSubclient, EINVAL, "INDEX_IFACE: Error: share_name cannot be an empty string."},
      {"share with a slash", "a/b", nullptr, kSubclient, EINVAL, "must not contain '/' or be"},
      {"share dot dot", "..", nullptr, kSubclient, EINVAL, "INDEX_IFACE: Error: share_name [..] and share_suffix []"},
      {"suffix dot", kShare, ".", kSubclient, EINVAL, "must not contain '/' or be"},
      {"suffix with a slash", kShare, "../x", kSubclient, EINVAL, "must not contain '/' or be"},
      {"unknown subclient", kShare, nullptr, 99, EINVAL,
       "INDEX_IFACE: Error: could not get client from application_id. subclient_id [99]."},
  };
  for (const bad_case& c : cases) {
    ScopedLogCapture capture(-1);
    auto iface = make(c.share, c.suffix, c.subclient);
    for (int attempt = 0; attempt < 2; ++attempt) {
      capture.log().clear();
      EXPECT_EQ(iface->init(), c.code) << c.name;
      EXPECT_EQ(capture.log().count(c.message), 1) << c.name;
      EXPECT_EQ(capture.log().find(c.message).function, "int index_iface::init()") << c.name;
      expect_released(*iface);
    }
    EXPECT_EQ(iface->get_query_status_msg(), "waiting") << c.name;
    EXPECT_FALSE(exists(index_root_)) << c.name << ": nothing was created";
  }
}

// cleanup removes the collect directory whole: an index root that is empty, relative or the file
// system's root would put it somewhere no share owns.
TEST_F(init_test, index_roots_that_are_not_absolute_directories_are_refused) {
  for (const char* root : {"", "relative/dir", "/", "//"}) {
    ScopedLogCapture capture(-1);
    args_ = index_iface_peer::make_args(root, kShare);
    index_iface iface(args_);
    EXPECT_EQ(iface.init(), EINVAL) << root;
    EXPECT_EQ(capture.log().count("must be an absolute path other than \"/\""), 1) << root;
    expect_released(iface);
    iface.cleanup();  // refuses to remove anything either
  }
  EXPECT_FALSE(exists(std::string("/") + kShare));
  EXPECT_FALSE(exists(std::string("relative/dir/") + kShare));
}

// Every call answers a code and records nothing before a successful init, after a failed one and,
// for changes, after cleanup; none touches a lock that is not there.
TEST_F(init_test, calls_outside_a_usable_life_answer_codes_and_record_nothing) {
  ScopedLogCapture quiet(-2);
  auto calls = [this](index_iface& i) {
    index_iface_browse_fields f;
    f.object_guid = "O-x";
    f.path = "/x";
    index_iface_props out;
    std::list<index_iface_props*> items;
    index_iface_props renamed = file_props("y");
    std::vector<int> codes = {i.add_item(file_props("x")), i.update_item(file_props("x")),
                              i.delete_item([] { auto d = file_props("x"); d.dtime = 1; return d; }()),
                              i.rename_item(renamed, root_guid(), "/x", false), i.flush()};
    std::vector<int> lookups = {i.find_by_guid(f, out), i.find_by_path(f, out), i.browse_by_guid(f, items),
                                i.browse_by_path(f, items), i.browse_file_extents(f, items),
                                i.browse_extents_not_backedup(items)};
    i.dump_caches();
    EXPECT_TRUE(items.empty());
    codes.insert(codes.end(), lookups.begin(), lookups.end());
    return codes;
  };
  auto never = make(kShare);
  for (int code : calls(*never)) EXPECT_EQ(code, EIO);
  auto failed = make(kShare, nullptr, 99);
  ASSERT_EQ(failed->init(), EINVAL);
  for (int code : calls(*failed)) EXPECT_EQ(code, EIO);
  EXPECT_FALSE(is_stored("O-x") || is_stored("O-y"));

  auto cleaned = make(kShare);
  ASSERT_EQ(cleaned->init(), 0);
  cleaned->cleanup();
  index_iface_props gone = file_props("z");
  EXPECT_EQ(cleaned->add_item(gone), EINTR);
  EXPECT_EQ(cleaned->rename_item(gone, root_guid(), "/x", false), EINTR);
  EXPECT_EQ(cleaned->flush(), EINTR);
  EXPECT_FALSE(exists(collect_dir())) << "nothing was journalled after cleanup";
}

TEST_F(init_test, collect_directory_that_cannot_be_checked_fails_with_minus_one) {
  // The index root is a file, so the check of the collect directory below it fails with ENOTDIR (a
  // permission denial would not do: the superuser passes every permission check).
  write_text(index_root_, "not a directory");
  ScopedLogCapture capture(-1);
  auto iface = make(kShare);
  EXPECT_EQ(iface->init(), -1);
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: access [" + collect_dir() + "] failed with the error [" +
                                     strerror(ENOTDIR) + "]."));
  expect_released(*iface);
  ASSERT_EQ(unlink(index_root_.c_str()), 0);
  EXPECT_EQ(iface->init(), 0);  // callable again once the cause is gone
}

TEST_F(init_test, collect_directory_that_cannot_be_created_fails_with_its_errno) {
  ScopedLogCapture capture(-1);
  fault_seam::ArmError(fault_seam::Op::kDirCreate, 1, EACCES, "/" + std::string(kShare));
  auto iface = make(kShare);
  EXPECT_EQ(iface->init(), EACCES);
  EXPECT_EQ(fault_seam::FiredCount(), 1);
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: can not create directory [" + collect_dir() + "]"));
  expect_released(*iface);
}

TEST_F(init_test, bucket_arrays_that_cannot_be_had_fail_with_one) {
  ScopedLogCapture capture(-1);
  auto iface = make(kShare, nullptr, kSubclient, 2147483648u);
  EXPECT_EQ(iface->init(), 1);
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: could not allocate memory for cache1 buckets, num_buckets ["));
  expect_released(*iface);
}

TEST_F(init_test, save_directory_is_optional) {
  {
    install_config({{"nDisableJournalSave", "1"}});
    auto iface = make(kShare);
    ASSERT_EQ(iface->init(), 0);
    EXPECT_EQ(index_iface_peer(*iface).journal_save_dir(), "");
    EXPECT_FALSE(exists(index_root_ + ".bkp"));
  }
  install_config();
  write_text(index_root_ + ".bkp", "a file where the directory would go");
  ScopedLogCapture capture(1);
  auto iface = make(kShare);
  ASSERT_EQ(iface->init(), 0);
  EXPECT_EQ(index_iface_peer(*iface).journal_save_dir(), "");
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: INFO: Cannot create collect file save directory [" + index_root_ +
                                     ".bkp]"));
}

TEST_F(init_test, refused_first_flush_releases_everything_and_keeps_the_journal) {
  {
    auto first = make(kShare);
    ASSERT_EQ(first->init(), 0);
    ASSERT_EQ(first->add_item(file_props("kept.txt")), 0);
    // The stop request of the destructor may still wake the flush thread for one last pass: refuse
    // that delivery too, so the change stays only in the journal whichever way the pass goes.
    server().controls().refuse_transactions(1000);
  }
  ASSERT_NE(read_text(journal_path(1)).find("|<BAP>O-kept.txt|"), std::string::npos);
  ScopedLogCapture quiet(-2);
  auto iface = make(kShare);
  int r = iface->init();
  EXPECT_NE(r, 0);
  expect_released(*iface);
  EXPECT_TRUE(exists(journal_path(1)));
  EXPECT_FALSE(is_stored("O-kept.txt"));
  server().controls().reset();
  ASSERT_EQ(iface->init(), 0);
  EXPECT_TRUE(is_stored("O-kept.txt"));
}

TEST_F(init_test, cleanup_removes_the_collect_directory_only_when_it_is_the_shares_own) {
  auto iface = make(kShare);
  ASSERT_EQ(iface->init(), 0);
  ASSERT_EQ(iface->add_item(file_props("lost.txt")), 0);
  iface->cleanup();
  EXPECT_FALSE(exists(collect_dir()));
  EXPECT_EQ(iface->flush(), EINTR);
  EXPECT_TRUE(exists(index_root_));

  // A share name that would put the collect directory at the index root's parent: init refused it,
  // and cleanup leaves that directory alone.
  write_text(dir_.path() + "/marker", "x");
  ScopedLogCapture quiet(-1);
  auto outside = make("..");
  EXPECT_EQ(outside->init(), EINVAL);
  outside->cleanup();
  EXPECT_TRUE(exists(dir_.path() + "/marker"));
}

}  // namespace
