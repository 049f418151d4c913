// Memory for the run's large buffers: the read buffer and the candidate
// list.
#ifndef TAGRUN_LARGE_BUFFER_H_
#define TAGRUN_LARGE_BUFFER_H_

#include <cstddef>

namespace tagrun {

// Memory of a fixed size (contents unset), 2 MiB aligned and backed by huge
// pages where the system offers them (env::allocate_large): a run's first
// touch of its buffers then costs one page fault per 2 MiB, not per 4 KiB.
//
// Allocation never ends the process: when the memory cannot be had, the
// buffer is left empty(), and its owner says so before the run starts.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t bytes);
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  [[nodiscard]] std::byte* data() const { return memory_; }
  [[nodiscard]] bool empty() const { return memory_ == nullptr; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void release();

  std::byte* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tagrun

#endif  // TAGRUN_LARGE_BUFFER_H_
