// BlockReader's blocks, forwards and backwards, at tiny and real block
// sizes: every tag position of a range handed out once, in order, with the
// file's bytes and zeros for its holes; holes of every length at every
// offset, which no file system gives; the reads' growth; read errors.
#include "block_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_access.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

env::DataQuery data_unknown(env::NativeHandle, std::int64_t, std::int64_t) { return {}; }

// Random bytes, half of them zero: runs of zeros of every length.
Bytes zero_runs(std::mt19937_64& random, std::size_t size) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    byte = random() % 2 == 0 ? 0 : static_cast<std::uint8_t>(1 + random() % 255);
  }
  // Now and then a long run, longer than the small blocks.
  for (int i = 0; i < 3 && size > 0; ++i) {
    const std::size_t at = random() % size;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + 40)), 0);
  }
  return bytes;
}

class BlockReaderTest : public ::testing::Test {
 protected:
  void make(const Bytes& bytes, Access access = Access::kRead) {
    bytes_ = bytes;
    path_ = dir_.file("file.bin");
    write_file(path_, bytes_);
    fd_ = open_handle(path_, access);
    ASSERT_TRUE(fd_.is_open());
  }

  // Hands out [begin, end) and checks every block as it comes: its bytes
  // are the file's, its tag positions lie in the range and follow the last
  // block's in the direction read, and it reads nothing past the range.
  // Returns the tag positions handed out, in file order.
  std::vector<std::int64_t> hand_out(BlockReader& reader, std::int64_t begin, std::int64_t end,
                                     bool forward, FirstRead first_read) const {
    forward ? reader.start_forward(begin, end, first_read)
            : reader.start_backward(begin, end, first_read);
    // The tag positions [first, second) of each block, in the order handed out.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    while (true) {
      Block block;
      const Status status = reader.next(block);
      EXPECT_TRUE(status.is_ok()) << failure_text(status);
      if (!status.is_ok() || block.empty()) {
        break;
      }
      EXPECT_EQ(block.bytes.size(), block.tag_end + 4);
      EXPECT_GE(block.base, begin);
      EXPECT_LE(block.base + static_cast<std::int64_t>(block.bytes.size()), end);
      const Bytes file_bytes(
          bytes_.begin() + block.base,
          bytes_.begin() + block.base + static_cast<std::int64_t>(block.bytes.size()));
      EXPECT_TRUE(std::equal(block.bytes.begin(), block.bytes.end(), file_bytes.begin()))
          << "block at " << block.base;
      spans.emplace_back(block.base, block.base + static_cast<std::int64_t>(block.tag_end));
    }
    if (!forward) {
      std::reverse(spans.begin(), spans.end());
    }
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_TRUE(i == 0 || spans[i - 1].second <= spans[i].first)
          << "blocks out of order at " << spans[i].first;
      for (std::int64_t t = spans[i].first; t < spans[i].second; ++t) {
        positions.push_back(t);
      }
    }
    return positions;
  }

  // The positions [begin, end - 4) whose byte may be a tag: every one that
  // is not zero must be handed out.
  std::vector<std::int64_t> nonzero_positions(std::int64_t begin, std::int64_t end) const {
    std::vector<std::int64_t> positions;
    for (std::int64_t t = begin; t + 4 < end; ++t) {
      if (bytes_[static_cast<std::size_t>(t)] != 0) {
        positions.push_back(t);
      }
    }
    return positions;
  }

  TempDir dir_;
  std::string path_;
  TestHandle fd_;
  Bytes bytes_;
};

// Positions handed out in the direction read, each once, and among them
// every nonzero byte's: whatever the holes, block size and first read.
TEST_F(BlockReaderTest, HandsOutEveryTagPositionOnceWithTheFilesBytes) {
  std::mt19937_64 random(5);
  make(zero_runs(random, 5000));
  const auto size = static_cast<std::int64_t>(bytes_.size());
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {0, size}, {0, 4}, {0, 5}, {1, 6}, {3, 9}, {7, 700}, {999, size - 1}, {2, size - 3}};
  for (const env::DataCall data_call :
       {&data_where_zeros_are_holes, env::DataCall{env::next_data}, &data_unknown}) {
    for (const std::size_t block :
         {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 31u, 64u, 100u, 4096u, 5000u, 9000u}) {
      ReadBuffer reader_buffer(block);
      BlockReader reader(fd_.get(), reader_buffer.bytes(), block, data_call);
      for (const auto& [begin, end] : ranges) {
        for (const FirstRead first_read : {FirstRead::kWholeBlock, FirstRead::kSmall}) {
          for (const bool forward : {true, false}) {
            SCOPED_TRACE("block " + std::to_string(block) + " range " + std::to_string(begin) +
                         ".." + std::to_string(end) + (forward ? " forward" : " backward") +
                         (first_read == FirstRead::kSmall ? " small" : " whole"));
            const std::vector<std::int64_t> positions =
                hand_out(reader, begin, end, forward, first_read);
            const std::vector<std::int64_t> needed = nonzero_positions(begin, end);
            EXPECT_TRUE(
                std::includes(positions.begin(), positions.end(), needed.begin(), needed.end()));
            if (HasFailure()) {
              return;
            }
          }
        }
      }
    }
  }
}

// The reads of a range, in bytes, as next() makes them until the range is
// done (a block of a hole's zeros reads nothing).
std::vector<std::int64_t> reads(BlockReader& reader) {
  std::vector<std::int64_t> sizes;
  for (std::int64_t before = reader.bytes_read();;) {
    Block block;
    EXPECT_TRUE(reader.next(block).is_ok());
    if (block.empty()) {
      return sizes;
    }
    if (reader.bytes_read() > before) {
      sizes.push_back(reader.bytes_read() - before);
    }
    before = reader.bytes_read();
  }
}

// Reads begin at the block size, or at 4 KiB for a range that may stop
// early, and double up to the block size; after a hole they begin again,
// at 64 KiB at most. Forwards, an extent's end is found by reading on, into
// the hole; backwards, a read takes the four value bytes past its last tag
// position too, and does not read the hole at its start.
TEST_F(BlockReaderTest, ReadsGrowFromTheirFirstSizeToTheBlockSize) {
  constexpr std::int64_t K = 1024;
  Bytes bytes(static_cast<std::size_t>(1200 * K), 1);
  std::fill(bytes.begin() + 300 * K, bytes.begin() + 900 * K, 0);  // the hole
  make(bytes);
  ReadBuffer reader_buffer(256 * K);
  BlockReader reader(fd_.get(), reader_buffer.bytes(), 256 * K, &data_where_zeros_are_holes);
  struct Case {
    FirstRead first_read;
    bool forward;
    std::vector<std::int64_t> reads;
  };
  const Case cases[] = {
      {FirstRead::kWholeBlock, true, {256 * K, 256 * K, 64 * K, 128 * K, 108 * K}},
      {FirstRead::kSmall,
       true,
       {4 * K, 8 * K, 16 * K, 32 * K, 64 * K, 128 * K, 256 * K, 4 * K, 8 * K, 16 * K, 32 * K,
        64 * K, 128 * K, 48 * K}},
      {FirstRead::kWholeBlock, false, {256 * K + 4, 44 * K, 64 * K + 4, 128 * K + 4, 108 * K + 4}},
      {FirstRead::kSmall,
       false,
       {4 * K + 4, 8 * K + 4, 16 * K + 4, 32 * K + 4, 64 * K + 4, 128 * K + 4, 48 * K, 4 * K + 4,
        8 * K + 4, 16 * K + 4, 32 * K + 4, 64 * K + 4, 128 * K + 4, 48 * K + 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.forward ? "forward" : "backward") +
                 (c.first_read == FirstRead::kSmall ? ", small" : ", whole"));
    const auto size = static_cast<std::int64_t>(bytes.size());
    c.forward ? reader.start_forward(0, size, c.first_read)
              : reader.start_backward(0, size, c.first_read);
    EXPECT_EQ(reads(reader), c.reads);
  }
}

// Forward reads of whole blocks lie at multiples of the block size, the
// first one cut short to reach one: a range that begins four bytes before
// one makes the reads of a range from the start of the file, after those
// four bytes (read on their own, and handed out with the next read's, as
// no tag position fits in them).
TEST_F(BlockReaderTest, WholeBlocksLieAtMultiplesOfTheBlockSize) {
  constexpr std::int64_t K = 1024;
  make(Bytes(static_cast<std::size_t>(1000 * K), 1));
  ReadBuffer reader_buffer(256 * K);
  BlockReader reader(fd_.get(), reader_buffer.bytes(), 256 * K);
  struct Case {
    std::int64_t begin;
    std::vector<std::int64_t> reads;
  };
  const Case cases[] = {
      {0, {256 * K, 256 * K, 256 * K, 232 * K}},
      {256 * K - 4, {256 * K + 4, 256 * K, 232 * K}},
      {100, {256 * K - 100, 256 * K, 256 * K, 232 * K}},
      {512 * K, {256 * K, 232 * K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.begin));
    reader.start_forward(c.begin, 1000 * K, FirstRead::kWholeBlock);
    EXPECT_EQ(reads(reader), c.reads);
  }
}

// A read that fails is the read error; a file shorter than the range is
// file_changed, in either direction, where the range ends in data and where
// it ends in a hole that is never read.
TEST_F(BlockReaderTest, TellsReadErrorsAndAShortFile) {
  std::mt19937_64 random(9);
  Bytes bytes = zero_runs(random, 3000);
  std::fill(bytes.begin() + 1500, bytes.end(), 0);
  make(bytes, Access::kWrite);  // reads fail
  ReadBuffer unreadable_buffer(1000);
  BlockReader unreadable(fd_.get(), unreadable_buffer.bytes(), 1000);
  for (const bool forward : {true, false}) {
    forward ? unreadable.start_forward(0, 3000, FirstRead::kWholeBlock)
            : unreadable.start_backward(0, 3000, FirstRead::kWholeBlock);
    Block block;
    EXPECT_EQ(unreadable.next(block), Status::read_error(read_on_write_only_error()));
  }
  make(bytes);
  for (const env::DataCall data_call :
       {env::DataCall{env::next_data}, &data_where_zeros_are_holes}) {
    ReadBuffer reader_buffer(1000);
    BlockReader reader(fd_.get(), reader_buffer.bytes(), 1000, data_call);
    for (const bool forward : {true, false}) {
      // From the start, and in ranges too short to hold a tag position,
      // which end in data or in a hole.
      for (const auto& [begin, end] : std::initializer_list<std::pair<std::int64_t, std::int64_t>>{
               {0, 3001}, {0, 3500}, {0, 5000}, {2999, 3001}, {2997, 3001}, {3000, 3003}}) {
        SCOPED_TRACE(
            std::string(data_call == env::DataCall{env::next_data} ? "" : "zeros are holes, ") +
            (forward ? "forward" : "backward") + " from " + std::to_string(begin) + " to " +
            std::to_string(end));
        forward ? reader.start_forward(begin, end, FirstRead::kWholeBlock)
                : reader.start_backward(begin, end, FirstRead::kWholeBlock);
        Status status = Status::ok();
        for (Block block; status.is_ok();) {
          status = reader.next(block);
          if (block.empty()) {
            break;
          }
        }
        EXPECT_EQ(status, Status::file_changed());
      }
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
