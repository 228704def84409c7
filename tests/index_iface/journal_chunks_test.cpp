// Reading a journal a chunk at a time: every chunk size, down to one byte, gives the lines and the
// checks that the whole file read at once gives, also when workers parse the chunks.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chunk_workers.h"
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

// The lines of one chunk, each with its file offset.
std::vector<line_at> lines_of(const line_chunk& chunk) {
  std::vector<line_at> out;
  const std::string text(chunk.data.get(), chunk.size);
  for (const line_at& l : split(text, text.size())) out.emplace_back(l.first, chunk.base + l.second);
  return out;
}

// Every line the reader gives, chunk by chunk; each chunk but the limit's last ends with a '\n'.
std::vector<line_at> read_all(chunked_lines& lines, unsigned long long limit) {
  std::vector<line_at> out;
  line_chunk chunk;
  while (lines.next(&chunk)) {
    EXPECT_GT(chunk.size, 0u);
    if (chunk.base + chunk.size != limit) EXPECT_EQ(chunk.data[chunk.size - 1], '\n');
    for (line_at& l : lines_of(chunk)) out.push_back(std::move(l));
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
        EXPECT_EQ(read_all(lines, limit), split(text, limit));
        EXPECT_EQ(lines.error(), 0);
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
    line_chunk chunk;
    ASSERT_TRUE(lines.next(&chunk));
    EXPECT_EQ(std::string(chunk.data.get(), chunk.size), "one\n");
    EXPECT_FALSE(lines.next(&chunk));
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
    line_chunk chunk;
    ASSERT_TRUE(lines.next(&chunk));
    EXPECT_EQ(std::string(chunk.data.get(), chunk.size), text);
    EXPECT_FALSE(lines.next(&chunk));
    EXPECT_EQ(lines.error(), EIO);
  }
}

// Chunks parsed by workers (or by the caller) come back in file order, each parsed once into its
// slot's result, with any number of workers and slots, also when the caller stops early.
TEST_F(JournalChunksTest, workers_hand_back_every_chunk_parsed_and_in_file_order) {
  std::string text;
  for (int k = 0; k < 400; ++k) text += "line " + std::to_string(k) + std::string(k % 13, '.') + "\n";
  const std::string path = write(text);
  for (unsigned workers : {0u, 1u, 3u}) {
    for (size_t slots : {1u, 2u, 7u}) {
      for (bool stop_early : {false, true}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(slots) + " slots" +
                     (stop_early ? ", stopping early" : ""));
        CZoFile file;
        open(file, path);
        chunked_lines lines(file, text.size(), 64);
        std::vector<std::vector<line_at>> results(slots);
        std::atomic<int> parses{0};
        std::vector<line_at> got;
        {
          chunk_workers parsing(lines, workers, slots, [&](size_t slot, const line_chunk& chunk) {
            results[slot] = lines_of(chunk);
            ++parses;
          });
          EXPECT_EQ(parsing.workers(), workers);
          size_t slot = 0, taken = 0;
          while ((!stop_early || taken < 3) && parsing.next(&slot)) {
            EXPECT_EQ(results[slot], lines_of(parsing.chunk(slot)));
            got.insert(got.end(), results[slot].begin(), results[slot].end());
            ++taken;
          }
          if (!stop_early) EXPECT_EQ(parses.load(), static_cast<int>(taken));
        }
        EXPECT_EQ(lines.error(), 0);
        const std::vector<line_at> all = split(text, text.size());
        if (stop_early) EXPECT_EQ(got, std::vector<line_at>(all.begin(), all.begin() + got.size()));
        else EXPECT_EQ(got, all);
      }
    }
  }
}

TEST_F(JournalChunksTest, workers_end_at_a_failed_read_after_the_chunks_before_it) {
  std::string text;
  for (int k = 0; k < 50; ++k) text += "line " + std::to_string(k) + "\n";
  const std::string path = write(text);
  CZoFile file;
  open(file, path);
  fault_seam::ArmError(fault_seam::Op::kFileRead, 4, EIO, "journal");
  chunked_lines lines(file, text.size(), 32);
  std::vector<std::vector<line_at>> results(4);
  chunk_workers parsing(lines, 2, results.size(),
                        [&](size_t slot, const line_chunk& chunk) { results[slot] = lines_of(chunk); });
  size_t slot = 0;
  std::vector<line_at> got;
  while (parsing.next(&slot)) got.insert(got.end(), results[slot].begin(), results[slot].end());
  EXPECT_EQ(lines.error(), EIO);
  // The whole lines of the three reads before the failed one, and nothing after them.
  const std::vector<line_at> all = split(text, text.size());
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), all.size());
  EXPECT_EQ(got, std::vector<line_at>(all.begin(), all.begin() + got.size()));
  EXPECT_LE(got.back().second + got.back().first.size() + 1, 3 * 32u);
}

}  // namespace
