#include "block_scan.h"

namespace tagrun {

Status BlockScanner::find_last(std::int64_t begin, std::int64_t end, std::int32_t first,
                               std::span<std::int64_t, RUN_LENGTH> last) {
  std::array<bool, RUN_LENGTH> known{};
  int unknown = RUN_LENGTH;
  // The last candidates usually lie in the last few kilobytes.
  reader_.start_backward(begin, end, FirstRead::kSmall);
  while (unknown > 0) {
    Block block;
    if (Status read = reader_.next(block); !read.is_ok() || block.empty()) {
      return read;
    }
    // The last candidate of each run index in this block.
    std::array<std::int64_t, RUN_LENGTH> block_last;
    block_last.fill(-1);
    for_each_candidate(block, first, RUN_LENGTH, [&](std::int64_t tag_offset, int k) {
      block_last[static_cast<std::size_t>(k)] = tag_offset;
      return true;
    });
    for (std::size_t k = 0; k < RUN_LENGTH; ++k) {
      if (!known[k] && block_last[k] >= 0) {
        known[k] = true;
        last[k] = block_last[k];
        --unknown;
      }
    }
  }
  return Status::ok();
}

}  // namespace tagrun
