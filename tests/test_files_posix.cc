// test_util.h's folders, files, handles and error codes on POSIX, and
// fail() with errno.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "test_util.h"

namespace tagrun::testing {

// Reads errno as it stands when called, so the caller must call this right after the failing call,
// before anything else can overwrite errno.
void fail(const std::string& what) { fail(what, errno); }

std::string temp_root() { return "/tmp"; }

TempDir::TempDir(const std::string& root) {
  // mkdtemp replaces the trailing six X's in place, so the pattern must end in exactly "XXXXXX"
  // and sit in a writable buffer, which std::string::data() gives since C++17; path_ then takes
  // the name it created.
  std::string pattern = root + "/tagrun-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("mkdtemp(" + pattern + ")");
  }
  path_ = pattern;
}

void write_bytes_at(const std::string& path, std::int64_t offset,
                    std::span<const std::uint8_t> bytes) {
  // There is no O_TRUNC, so bytes outside the written range keep their values, and writing past
  // the end leaves the gap reading as zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n != static_cast<ssize_t>(bytes.size())) fail("pwrite " + path);
  if (::close(fd) != 0) fail("close " + path);
}

void set_file_size(const std::string& path, std::int64_t size) {
  // truncate both shrinks and grows the file; bytes added by growing are not written and read as
  // zero.
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) fail("truncate " + path);
}

std::vector<ScratchFolder> scratch_folders() { return {{"Disk", "/tmp"}, {"Tmpfs", "/dev/shm"}}; }

bool writable(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// An empty file gives 0 < 0 and so counts as having no holes.
bool reports_holes(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) fail("open " + path);
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // SEEK_HOLE gives the first hole at or after 0, and the end of the file counts as one. A file
  // with no hole therefore returns its size, and any real hole returns less. For example, a 1 MiB
  // file that was only sized gives 0, which is below 1048576.
  return ::lseek(fd.get(), 0, SEEK_HOLE) < size;
}

TestHandle::~TestHandle() {
  if (handle_ != env::kNoHandle) {
    ::close(static_cast<int>(handle_));
  }
}

TestHandle open_handle(const std::string& path, Access access) {
  const int flags = access == Access::kRead    ? O_RDONLY
                    : access == Access::kWrite ? O_WRONLY
                                               : O_RDWR;
  return TestHandle(::open(path.c_str(), flags | O_CLOEXEC));
}

env::SystemError read_on_write_only_error() { return EBADF; }
env::SystemError disk_full_error() { return ENOSPC; }
std::optional<env::SystemError> interrupted_error() { return EINTR; }

LockSeen conflicting_lock(const std::string& path) {
  // Zero-initialised l_start and l_len mean the query covers the whole file.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // Failure yields an l_type of -1, which no lock type uses; with no conflict the kernel reports
  // F_UNLCK in l_type.
  if (!file.is_open() || ::fcntl(file.get(), F_OFD_GETLK, &query) != 0) {
    return {-1, 0};
  }
  return {query.l_type, query.l_pid};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without the self-check, the descriptor about to be kept would be closed first.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // Leaves other at -1 so that its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::close() {
  // fd_ is cleared before close, so a failed close is never retried by the destructor; an already
  // closed descriptor returns 0.
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace tagrun::testing
