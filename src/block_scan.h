// The scans of the target file: every read made to look for a run's values
// goes through BlockScanner, which takes the file's blocks from BlockReader
// (block_reader.h, where holes and block edges are handled) and tests every
// byte of them with find_candidates (candidate_filter.h), where a fast
// filter belongs and nowhere else.
//
// A candidate is a tag byte whose four value bytes hold one of the values
// looked for: the run's RUN_LENGTH values, or a single one of them when a
// scan rereads the file for one value; every other byte of the file is
// irrelevant to a run.
#ifndef TAGRUN_BLOCK_SCAN_H_
#define TAGRUN_BLOCK_SCAN_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "block_reader.h"
#include "candidate_filter.h"
#include "status.h"
#include "tagged_value.h"

namespace tagrun {

// The forward scan and the backward search for a run's candidates, over the
// blocks of one BlockReader.
class BlockScanner {
 public:
  // Allocates the read buffer of |block_size| bytes; check ready() before a
  // scan. |data_call| and |read_call| replace env::next_data and
  // env::read_once in tests (see BlockReader).
  BlockScanner(env::NativeHandle file, std::size_t block_size,
               env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once)
      : reader_(file, block_size, data_call, read_call) {}

  // Reads through |buffer|, which the caller owns (see BlockReader).
  BlockScanner(env::NativeHandle file, std::span<std::byte> buffer, std::size_t block_size,
               env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once)
      : reader_(file, buffer, block_size, data_call, read_call) {}

  // Whether the read buffer could be allocated.
  [[nodiscard]] bool ready() const { return reader_.ready(); }

  // Calls |visit|(tag_offset, k) for every candidate for the values |first|
  // to |first| + |count| - 1 whose five bytes lie in [|begin|, |end|), in
  // file order, k being its distance from |first|; |visit| returns false to
  // stop the scan there. |first_read| tells how its reads begin. Returns
  // ok, or the read error, or file_changed when the file ends before |end|.
  template <class Visit>
  Status scan(std::int64_t begin, std::int64_t end, std::int32_t first, std::uint32_t count,
              Visit&& visit, FirstRead first_read = FirstRead::kWholeBlock);

  // As scan(), and calls |block_done|(tag_end) after each block whose
  // candidates were all visited: every tag position in [|begin|, tag_end)
  // has been tested then. |block_done| returns false to stop the scan
  // there.
  template <class Visit, class BlockDone>
  Status scan_blocks(std::int64_t begin, std::int64_t end, std::int32_t first, std::uint32_t count,
                     Visit&& visit, BlockDone&& block_done, FirstRead first_read);

  // For each run index k of the run starting at |first|, sets |last|[k] to
  // the tag offset of the last candidate of k whose five bytes lie in
  // [|begin|, |end|), and leaves it as it is when there is none. Reads
  // from |end| backwards, from a small read on, and stops as soon as every
  // run index has one, so it reads no more than [|begin|, |end|) once.
  // Returns ok, or the read error, or file_changed when the file ends
  // before |end|.
  Status find_last(std::int64_t begin, std::int64_t end, std::int32_t first,
                   std::span<std::int64_t, RUN_LENGTH> last);

  // See BlockReader::check_reaches.
  Status check_reaches(std::int64_t end) { return reader_.check_reaches(end); }

  // The bytes this scanner has read from the file so far: what a scan cost.
  [[nodiscard]] std::int64_t bytes_read() const { return reader_.bytes_read(); }

  // See BlockReader::add_reads_to.
  void add_reads_to(std::atomic<std::int64_t>* total) { reader_.add_reads_to(total); }

 private:
  // Calls |visit|(tag_offset, k) for every candidate at the tag positions
  // of |block|, in order, until |visit| returns false. Returns whether every
  // candidate was visited.
  template <class Visit>
  static bool for_each_candidate(const Block& block, std::int32_t first, std::uint32_t count,
                                 Visit&& visit);

  BlockReader reader_;
};

template <class Visit>
bool BlockScanner::for_each_candidate(const Block& block, std::int32_t first, std::uint32_t count,
                                      Visit&& visit) {
  std::array<std::uint32_t, 1024> found;
  for (std::size_t from = 0; from < block.tag_end;) {
    const std::size_t n =
        find_candidates(block.bytes, from, block.tag_end, first, count, found, &from);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t position = found[i];
      const auto k = static_cast<int>(run_distance(first, load_value(&block.bytes[position + 1])));
      if (!visit(block.base + static_cast<std::int64_t>(position), k)) {
        return false;
      }
    }
  }
  return true;
}

template <class Visit>
Status BlockScanner::scan(std::int64_t begin, std::int64_t end, std::int32_t first,
                          std::uint32_t count, Visit&& visit, FirstRead first_read) {
  return scan_blocks(
      begin, end, first, count, visit, [](std::int64_t) { return true; }, first_read);
}

template <class Visit, class BlockDone>
Status BlockScanner::scan_blocks(std::int64_t begin, std::int64_t end, std::int32_t first,
                                 std::uint32_t count, Visit&& visit, BlockDone&& block_done,
                                 FirstRead first_read) {
  reader_.start_forward(begin, end, first_read);
  while (true) {
    Block block;
    if (Status read = reader_.next(block); !read.is_ok() || block.empty()) {
      return read;
    }
    if (!for_each_candidate(block, first, count, visit) ||
        !block_done(block.base + static_cast<std::int64_t>(block.tag_end))) {
      return Status::ok();
    }
  }
}

}  // namespace tagrun

#endif  // TAGRUN_BLOCK_SCAN_H_
