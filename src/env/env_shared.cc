// What the platform seam does alike on every platform, over the calls of
// env_posix.cc and env_windows.cc.
#include <utility>

#include "env/env.h"

namespace tagrun::env {

TargetFile::TargetFile(TargetFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), size_(other.size_) {}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    size_ = other.size_;
  }
  return *this;
}

TargetFile::~TargetFile() { (void)close(); }

}  // namespace tagrun::env
