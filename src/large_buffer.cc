#include "large_buffer.h"

#include "env/env.h"

namespace tagrun {

LargeBuffer::LargeBuffer(std::size_t bytes)
    : memory_(static_cast<std::byte*>(env::allocate_large(bytes))),
      size_(memory_ != nullptr ? bytes : 0) {}

LargeBuffer::~LargeBuffer() {
  if (memory_ != nullptr) {
    env::release_large(memory_, size_);
  }
}

}  // namespace tagrun
