#include "large_buffer.h"

#include <utility>

#include "env/env.h"

namespace tagrun {

LargeBuffer::LargeBuffer(std::size_t bytes)
    : memory_(static_cast<std::byte*>(env::allocate_large(bytes))),
      size_(memory_ != nullptr ? bytes : 0) {}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = std::exchange(other.memory_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::release() {
  if (memory_ != nullptr) {
    env::release_large(memory_, size_);
  }
}

}  // namespace tagrun
