// Reading a journal a chunk at a time: every chunk size, down to one byte, gives the lines and the
// checks that the whole file read at once gives.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fault_seam.h"
#include "journal_chunks.h"
#include "ref_server.h"
#include "zo_file.h"

namespace {

using line_at = std::pair<std::string, unsigned long long>;

// The lines of the first limit bytes of text, split at once: what the chunked reader must give.
std::vector<line_at> split(const std::string& text, size_t limit) {
  std::vector<line_at> out;
  size_t at = 0;
  while (at < limit) {
    size_t nl = text.find('\n', at);
    size_t stop = nl == std::string::npos || nl >= limit ? limit : nl;
    out.emplace_back(text.substr(at, stop - at), at);
    at = stop + 1;
  }
  return out;
}

class JournalChunksTest : public ::testing::Test {
 protected:
  void TearDown() override { fault_seam::Disarm(); }

  std::string write(const std::string& text) {
    std::string path = dir_.path() + "/journal";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  void open(CZoFile& file, const std::string& path) { ASSERT_FALSE(file.Open(path.c_str(), O_RDONLY, 0).IsError()); }

  iiface_test::TempDir dir_;
};

const std::string kLongLine(40, 'x');
const std::vector<std::string> kTexts = {
    "one\n",
    "one\ntwo\nthree\n",
    "a\n\nb\n\n\nc\n",                                // empty lines
    "no newline at all",
    "whole\nthen a torn tail",
    "short\n" + kLongLine + "\nshort again\n" + kLongLine + kLongLine + "\n",  // lines longer than a chunk
    "\n",
};

TEST_F(JournalChunksTest, every_chunk_size_gives_the_lines_of_the_whole_file) {
  for (const std::string& text : kTexts) {
    const std::string path = write(text);
    for (size_t limit : {text.size(), text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1}) {
      for (size_t chunk : {1, 2, 3, 5, 7, 16, 39, 41, 4096}) {
        SCOPED_TRACE("text [" + text + "], limit " + std::to_string(limit) + ", chunk " + std::to_string(chunk));
        CZoFile file;
        open(file, path);
        chunked_lines lines(file, limit, chunk);
        std::vector<line_at> got;
        std::string_view line;
        unsigned long long offset = 0;
        while (lines.next(&line, &offset)) got.emplace_back(std::string(line), offset);
        EXPECT_EQ(lines.error(), 0);
        EXPECT_EQ(got, split(text, limit));
      }
    }
  }
}

TEST_F(JournalChunksTest, the_check_finds_the_first_nul_the_whole_lines_and_the_tail_at_every_chunk_size) {
  struct expected {
    std::string text;
    unsigned long long nul_at, whole;
    std::string tail_head;
  };
  const std::vector<expected> cases = {
      {"one\ntwo\n", ~0ull, 8, ""},
      {"one\ntwo", ~0ull, 4, "two"},
      {"one\n*??|<ADD>|<VTIM>1", ~0ull, 4, "*??|<"},  // only tail_keep bytes of the tail are kept
      {"no newline", ~0ull, 0, "no ne"},
      {std::string("ab\ncd\0e\nf\0\n", 11), 5, 11, ""},
      {std::string("\0\n", 2), 0, 2, ""},
  };
  for (const expected& c : cases) {
    const std::string path = write(c.text);
    for (size_t chunk : {1, 2, 3, 4, 5, 8, 4096}) {
      SCOPED_TRACE("case of " + std::to_string(c.text.size()) + " bytes, chunk " + std::to_string(chunk));
      CZoFile file;
      open(file, path);
      journal_scan scan;
      ASSERT_EQ(scan_journal(file, chunk, 5, &scan), 0);
      EXPECT_EQ(scan.size, c.text.size());
      EXPECT_EQ(scan.nul_at, c.nul_at);
      EXPECT_EQ(scan.whole, c.whole);
      EXPECT_EQ(scan.tail_head, c.tail_head);
    }
  }
}

TEST_F(JournalChunksTest, a_failed_read_or_a_file_shorter_than_its_check_ends_the_lines_with_an_error) {
  const std::string text = "one\ntwo\nthree\nfour\n";
  const std::string path = write(text);
  {
    CZoFile file;
    open(file, path);
    fault_seam::ArmError(fault_seam::Op::kFileRead, 2, EIO, "journal");
    chunked_lines lines(file, text.size(), 6);
    std::string_view line;
    unsigned long long offset = 0;
    ASSERT_TRUE(lines.next(&line, &offset));
    EXPECT_EQ(line, "one");
    while (lines.next(&line, &offset)) {
    }
    EXPECT_EQ(lines.error(), EIO);
    fault_seam::Disarm();
  }
  {
    CZoFile file;
    open(file, path);
    fault_seam::ArmError(fault_seam::Op::kFileRead, 1, EIO, "journal");
    journal_scan scan;
    EXPECT_EQ(scan_journal(file, 4096, 5, &scan), EIO);
    fault_seam::Disarm();
  }
  {
    // The file ends before the bytes the check counted (it shrank between the two reads).
    CZoFile file;
    open(file, path);
    chunked_lines lines(file, text.size() + 10, 4096);
    std::string_view line;
    unsigned long long offset = 0;
    size_t n = 0;
    while (lines.next(&line, &offset)) ++n;
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(lines.error(), EIO);
  }
}

}  // namespace
