// What the platform seam does alike on every platform, over the calls of
// env_posix.cc and env_windows.cc.
#include <utility>

#include "env/env.h"

namespace tagrun::env {

TargetFile::TargetFile(TargetFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), size_(other.size_) {}

TargetFile::~TargetFile() { (void)close(); }

}  // namespace tagrun::env
