// BlockScanner's forward and backward scans at tiny block sizes, where
// tagged values straddle blocks, and on sparse files, where they must read
// the data and skip the holes.
#include "block_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "file_access.h"
#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// A file of random bytes dense in candidates, open for reading, and its
// (tag, k) list.
class ScannerTest : public ::testing::Test {
 protected:
  void make(std::int32_t first, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    make(first, random_file(random, first, size));
  }

  void make(std::int32_t first, const Bytes& bytes) {
    first_ = first;
    bytes_ = bytes;
    path_ = dir_.file("scan.bin");
    write_file(path_, bytes_);
    fd_ = open_handle(path_, Access::kRead);
    ASSERT_TRUE(fd_.is_open());
  }

  // Candidates for first + shift .. + count - 1 whose five bytes lie in [begin, end).
  std::vector<std::pair<std::int64_t, int>> expected(std::int64_t begin, std::int64_t end,
                                                     int shift, std::uint32_t count) const {
    std::vector<std::pair<std::int64_t, int>> found;
    const std::int32_t first = run_value(first_, shift);
    for (std::int64_t t = begin; t + 5 <= end; ++t) {
      const auto i = static_cast<std::size_t>(t);
      const std::uint32_t k = run_distance(first, load_value(&bytes_[i + 1]));
      if (bytes_[i] == 0x06 && k < count) {
        found.emplace_back(t, static_cast<int>(k));
      }
    }
    return found;
  }

  // Expects find_last over [begin, end) to give each index of the run its
  // last candidate there, and to leave an index with none at what it held.
  void expect_last(BlockScanner& scanner, std::int64_t begin, std::int64_t end) const {
    constexpr std::int64_t kHeld = -7;
    std::array<std::int64_t, RUN_LENGTH> want;
    want.fill(kHeld);
    for (const auto& [t, k] : expected(begin, end, 0, RUN_LENGTH)) {
      want[static_cast<std::size_t>(k)] = t;
    }
    std::array<std::int64_t, RUN_LENGTH> last;
    last.fill(kHeld);
    ASSERT_TRUE(scanner.find_last(begin, end, first_, last).is_ok());
    EXPECT_EQ(last, want);
  }

  TempDir dir_;
  std::string path_;
  TestHandle fd_;
  std::int32_t first_ = 0;
  Bytes bytes_;
};

TEST_F(ScannerTest, ScanSeesEveryCandidateOnceAtAnyBlockSize) {
  for (const std::int32_t first : {0x12FFFFA0, 0x06060606, -1}) {
    make(first, 3000, static_cast<std::uint64_t>(first));
    const auto size = static_cast<std::int64_t>(bytes_.size());
    for (const std::size_t block : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 31u, 64u, 65u, 100u, 4096u}) {
      ReadBuffer scanner_buffer(block);
      BlockScanner scanner(fd_.get(), scanner_buffer.bytes(), block);
      const std::pair<std::int64_t, std::int64_t> ranges[] = {
          {0, size}, {0, 4}, {1, 6}, {7, 700}, {999, size - 1}};
      for (const auto& [begin, end] : ranges) {
        for (const auto& [shift, count] : {std::pair{0, std::uint32_t{RUN_LENGTH}}, {5, 1u}}) {
          std::vector<std::pair<std::int64_t, int>> seen;
          const Status status =
              scanner.scan(begin, end, run_value(first, shift), count, [&](std::int64_t t, int k) {
                seen.emplace_back(t, k);
                return true;
              });
          ASSERT_TRUE(status.is_ok());
          EXPECT_EQ(seen, expected(begin, end, shift, count))
              << "first " << first << " block " << block << " range " << begin << ".." << end
              << " count " << count;
        }
      }
    }
  }
}

TEST_F(ScannerTest, ScanStopsWhereVisitSaysSoAndNoticesAShortFile) {
  make(0x12FFFFA0, 2000, 3);
  const auto all = expected(0, 2000, 0, RUN_LENGTH);
  ASSERT_GT(all.size(), 20u);
  ReadBuffer scanner_buffer(7);
  BlockScanner scanner(fd_.get(), scanner_buffer.bytes(), 7);
  std::vector<std::pair<std::int64_t, int>> seen;
  ASSERT_TRUE(scanner
                  .scan(0, 2000, first_, RUN_LENGTH,
                        [&](std::int64_t t, int k) {
                          seen.emplace_back(t, k);
                          return seen.size() < 10;
                        })
                  .is_ok());
  EXPECT_EQ(seen, std::vector(all.begin(), all.begin() + 10));
  const Status past_end =
      scanner.scan(0, 2001, first_, RUN_LENGTH, [](std::int64_t, int) { return true; });
  EXPECT_EQ(past_end, Status::file_changed());
}

TEST_F(ScannerTest, FindLastMatchesTheLastCandidateOfEachIndex) {
  for (const std::int32_t first : {0x12FFFFA0, 0x06060606 - 100}) {
    make(first, 2500, 11);
    const auto size = static_cast<std::int64_t>(bytes_.size());
    for (const std::size_t block : {1u, 2u, 5u, 6u, 64u, 333u, 4096u}) {
      ReadBuffer scanner_buffer(block);
      BlockScanner scanner(fd_.get(), scanner_buffer.bytes(), block);
      for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{0, size},
                                       {1200, size},
                                       {3, 9},
                                       {0, 4},
                                       {500, 1500}}) {
        SCOPED_TRACE("first " + std::to_string(first) + " block " + std::to_string(block) +
                     " range " + std::to_string(begin) + ".." + std::to_string(end));
        expect_last(scanner, begin, end);
      }
    }
  }
}

// Holes of every length at every offset (zero bytes taken for holes): the
// tags at their edges, whose value bytes are the hole's zeros, are seen as
// on a file without holes, forwards and backwards, at any block size.
TEST_F(ScannerTest, HolesOfAnyLengthChangeNoCandidate) {
  for (const std::int32_t first : {0, -3, -176, 0x12FFFFA0}) {
    std::mt19937_64 random(static_cast<std::uint64_t>(first) + 1);
    Bytes bytes = random_file(random, first, 3000);
    for (int i = 0; i < 300; ++i) {
      const std::size_t at = random() % bytes.size();
      const std::size_t length = 1 + random() % (random() % 4 == 0 ? 40 : 6);
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + length)),
                0);
    }
    make(first, bytes);
    const auto size = static_cast<std::int64_t>(bytes_.size());
    for (const std::size_t block : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 31u, 64u, 4096u}) {
      ReadBuffer scanner_buffer(block);
      BlockScanner scanner(fd_.get(), scanner_buffer.bytes(), block, &data_where_zeros_are_holes);
      for (const auto& [begin, end] :
           {std::pair<std::int64_t, std::int64_t>{0, size}, {1, 6}, {7, 700}, {999, size - 1}}) {
        SCOPED_TRACE("first " + std::to_string(first) + " block " + std::to_string(block) +
                     " range " + std::to_string(begin) + ".." + std::to_string(end));
        for (const FirstRead first_read : {FirstRead::kWholeBlock, FirstRead::kSmall}) {
          std::vector<std::pair<std::int64_t, int>> seen;
          ASSERT_TRUE(scanner
                          .scan(
                              begin, end, first, RUN_LENGTH,
                              [&](std::int64_t t, int k) {
                                seen.emplace_back(t, k);
                                return true;
                              },
                              first_read)
                          .is_ok());
          EXPECT_EQ(seen, expected(begin, end, 0, RUN_LENGTH));
        }
        expect_last(scanner, begin, end);
      }
    }
  }
}

// A sparse file of size bytes (a multiple of 4096) with three small extents
// of random bytes without tag bytes, and four candidates of the run from 0:
// two whose value bytes run into the hole after their extent.
class SparseScanTest : public ::testing::TestWithParam<ScratchFolder> {
 protected:
  static constexpr std::int64_t kPage = 4096;

  // Skips the test where the folder's file system does not report the
  // file's holes, when |holes_needed|.
  void make(std::int64_t size, bool holes_needed = true) {
    if (!writable(GetParam().path)) {
      GTEST_SKIP() << "no " << GetParam().path;
    }
    dir_ = std::make_unique<TempDir>(GetParam().path);
    path_ = dir_->file("sparse.bin");
    size_ = size;
    const std::int64_t a = size / 10 * 3 / kPage * kPage;
    const std::int64_t b = size / 10 * 7 / kPage * kPage;
    put(a, noise(2 * kPage));
    put(b, noise(kPage));
    put(size - kPage, noise(kPage));
    put(a, tagged(0));
    put(a + 2 * kPage - 2, {0x06, 5});  // holds 5: 05 00 00 00
    put(b + 100, tagged(7));
    put(b + kPage - 1, {0x06});  // holds 0
    expected_ = {{a, 0}, {a + 2 * kPage - 2, 5}, {b + 100, 7}, {b + kPage - 1, 0}};
    set_file_size(path_, size);
    fd_ = open_handle(path_, Access::kRead);
    ASSERT_TRUE(fd_.is_open());
    if (holes_needed && !reports_holes(path_)) {
      GTEST_SKIP() << GetParam().path << " does not report holes";
    }
  }

  static Bytes noise(std::int64_t size) {
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::uint8_t& byte : bytes) {
      byte = static_cast<std::uint8_t>(random());
      byte = byte == 0x06 ? 0x07 : byte;
    }
    return bytes;
  }

  void put(std::int64_t offset, const Bytes& bytes) const { write_bytes_at(path_, offset, bytes); }

  std::vector<std::pair<std::int64_t, int>> scan_all(BlockScanner& scanner) const {
    std::vector<std::pair<std::int64_t, int>> seen;
    EXPECT_TRUE(scanner
                    .scan(0, size_, 0, RUN_LENGTH,
                          [&](std::int64_t t, int k) {
                            seen.emplace_back(t, k);
                            return true;
                          })
                    .is_ok());
    return seen;
  }

  std::array<std::int64_t, RUN_LENGTH> expected_last() const {
    std::array<std::int64_t, RUN_LENGTH> last;
    last.fill(-1);
    for (const auto& [t, k] : expected_) {
      last[static_cast<std::size_t>(k)] = t;
    }
    return last;
  }

  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::int64_t size_ = 0;
  TestHandle fd_;
  std::vector<std::pair<std::int64_t, int>> expected_;
};

// Correct results alone would not show that holes are skipped: reading
// them as zeros gives the same. The bytes read do: a 1 GiB file holding
// 16 KiB of data costs a few reads, each at most the first read after a
// hole (64 KiB) forwards and about the data backwards, whatever its
// apparent size.
TEST_P(SparseScanTest, ReadsTheDataAndSkipsTheHoles) {
  if (!kSeam.asks_for_holes) {
    GTEST_SKIP() << "needs SEEK_DATA to find the holes (TAGRUN_LINUX_EXTENSIONS)";
  }
  make(std::int64_t{1} << 30);
  if (IsSkipped()) {
    return;
  }
  for (const std::size_t block : {std::size_t{4096}, ScanLimits{}.block_size}) {
    ReadBuffer forward_buffer(block);
    BlockScanner forward(fd_.get(), forward_buffer.bytes(), block);
    EXPECT_EQ(scan_all(forward), expected_) << "block " << block;
    EXPECT_LE(forward.bytes_read(), 3 * 64 * 1024) << "block " << block;

    ReadBuffer backward_buffer(block);
    BlockScanner backward(fd_.get(), backward_buffer.bytes(), block);
    std::array<std::int64_t, RUN_LENGTH> last;
    last.fill(-1);
    ASSERT_TRUE(backward.find_last(0, size_, 0, last).is_ok());
    EXPECT_EQ(last, expected_last()) << "block " << block;
    // From the end backwards, a chunk's leading hole is not read either.
    EXPECT_LE(backward.bytes_read(), 20 * 1024) << "block " << block;
  }
}

env::DataQuery data_unknown(env::NativeHandle, std::int64_t, std::int64_t) { return {}; }

// As a file system without holes answers SEEK_DATA.
env::DataQuery data_everywhere(env::NativeHandle, std::int64_t offset, std::int64_t) {
  return {env::DataQuery::Answer::kData, offset};
}

// Where the file system cannot tell, or tells that all is data, every byte
// is read, and the results are the same.
TEST_P(SparseScanTest, ReadsEverythingWhereTheFileSystemCannotTell) {
  make(std::int64_t{16} << 20, false);
  if (IsSkipped()) {
    return;
  }
  for (const env::DataCall data_call : {&data_unknown, &data_everywhere}) {
    ReadBuffer forward_buffer(65536);
    BlockScanner forward(fd_.get(), forward_buffer.bytes(), 65536, data_call);
    EXPECT_EQ(scan_all(forward), expected_);
    EXPECT_EQ(forward.bytes_read(), size_);

    ReadBuffer backward_buffer(65536);
    BlockScanner backward(fd_.get(), backward_buffer.bytes(), 65536, data_call);
    std::array<std::int64_t, RUN_LENGTH> last;
    last.fill(-1);
    ASSERT_TRUE(backward.find_last(0, size_, 0, last).is_ok());
    EXPECT_EQ(last, expected_last());
  }
}

// A file that became shorter than the range is noticed even where the range
// ends in a hole that is never read.
TEST_P(SparseScanTest, NoticesAShortFileBehindAHole) {
  make(std::int64_t{16} << 20);
  if (IsSkipped()) {
    return;
  }
  ReadBuffer scanner_buffer(4096);
  BlockScanner scanner(fd_.get(), scanner_buffer.bytes(), 4096);
  const auto ignore = [](std::int64_t, int) { return true; };
  EXPECT_TRUE(scanner.scan(0, size_ - 2 * kPage, 0, RUN_LENGTH, ignore).is_ok());
  EXPECT_EQ(scanner.scan(0, size_ + 1, 0, RUN_LENGTH, ignore), Status::file_changed());
  std::array<std::int64_t, RUN_LENGTH> last;
  last.fill(-1);
  EXPECT_EQ(scanner.find_last(size_ / 2, size_ + 1, 0, last), Status::file_changed());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SparseScanTest, ::testing::ValuesIn(scratch_folders()),
                         [](const ::testing::TestParamInfo<ScratchFolder>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tagrun::testing
