// The plain path of the candidate filter, a byte loop: the reference the
// vector paths are tested against, and the end of each of their calls, on
// the positions too few for a vector step. memchr finds the tags, so a file
// with few of them costs little even here.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/filter_path.h"
#include "tagged_value.h"

namespace tagrun::filter {

std::size_t plain_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                         std::int32_t first, std::uint32_t count, FilterOutput& out) {
  std::size_t i = from;
  while (i < end && out.used < out.size) {
    const void* const tag = std::memchr(data + i, VALUE_TAG, end - i);
    if (tag == nullptr) {
      return end;
    }
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(tag) - data);
    if (run_distance(first, load_value(data + i + 1)) < count) {
      out.positions[out.used++] = static_cast<std::uint32_t>(i);
    }
    ++i;
  }
  return i;
}

}  // namespace tagrun::filter
