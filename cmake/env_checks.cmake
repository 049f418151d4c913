# What the POSIX side of the platform seam (src/env/env_posix.cc) may use
# beyond POSIX, found by compiling against this system's headers and C
# library, never guessed from its name. The answers go into
# ${CMAKE_BINARY_DIR}/generated/env_config.h, which only src/env/*.cc
# includes; docs/design.md's platform seam section tells, for each, what
# the seam does without it.
#
# With TAGRUN_LINUX_EXTENSIONS off, the extensions that Linux has and that
# other systems lack or have otherwise are left out even where they are
# found, so that a build on Linux runs the code other systems run (the
# posix-generic preset). What the option leaves out, it leaves out whole;
# the rest (flock, F_FULLFSYNC) is what other systems have, kept either way.
#
# Each answer is cached under TAGRUN_CHECK_<NAME>, as CMake's checks are:
# -DTAGRUN_CHECK_<NAME>=0 leaves one out by hand.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

option(TAGRUN_LINUX_EXTENSIONS
       "Use the Linux extensions the system has; OFF builds the fallbacks other systems use" ON)

# tagrun_env_check(NAME LINUX|OTHER SOURCE): NAME is 1 when SOURCE
# compiles and links; LINUX marks an extension that the option leaves out.
function(tagrun_env_check name kind source)
  check_cxx_source_compiles("${source}" TAGRUN_CHECK_${name})
  if(TAGRUN_CHECK_${name} AND (kind STREQUAL "OTHER" OR TAGRUN_LINUX_EXTENSIONS))
    set(TAGRUN_HAVE_${name} 1 PARENT_SCOPE)
  else()
    set(TAGRUN_HAVE_${name} 0 PARENT_SCOPE)
  endif()
endfunction()

# Open file description locks: a lock that belongs to the open file.
tagrun_env_check(OFD_LOCKS LINUX [[
#include <fcntl.h>
int main() {
  struct flock whole {};
  return fcntl(0, F_OFD_SETLK, &whole) + fcntl(0, F_OFD_SETLKW, &whole) + F_OFD_GETLK;
}]])
# flock(2): whole-file locks of the open file, where the above are missing.
tagrun_env_check(FLOCK OTHER [[
#include <sys/file.h>
int main() { return flock(0, LOCK_SH | LOCK_NB) + flock(0, LOCK_EX) + LOCK_UN; }]])
# fdatasync: the data without the metadata that reading it needs not.
tagrun_env_check(FDATASYNC LINUX [[
#include <unistd.h>
int main() { return fdatasync(0); }]])
# F_FULLFSYNC (macOS): past the drive's own cache, which fsync leaves.
tagrun_env_check(FULLFSYNC OTHER [[
#include <fcntl.h>
int main() { return fcntl(0, F_FULLFSYNC); }]])
# fallocate with FALLOC_FL_KEEP_SIZE: space set aside inside the file
# without changing its size or bytes.
tagrun_env_check(FALLOCATE LINUX [[
#include <fcntl.h>
int main() { return fallocate(0, FALLOC_FL_KEEP_SIZE, 0, 1); }]])
# SEEK_DATA and SEEK_HOLE: where a sparse file's data lies.
tagrun_env_check(SEEK_DATA LINUX [[
#include <unistd.h>
int main() { return static_cast<int>(lseek(0, 0, SEEK_DATA) + lseek(0, 0, SEEK_HOLE)); }]])
# sched_getaffinity and the sized CPU sets: the CPUs this process may use.
tagrun_env_check(SCHED_GETAFFINITY LINUX [[
#include <sched.h>
int main() {
  cpu_set_t set;
  CPU_ZERO(&set);
  cpu_set_t* const large = CPU_ALLOC(2 * CPU_SETSIZE);
  const int size = static_cast<int>(CPU_ALLOC_SIZE(2 * CPU_SETSIZE));
  const int known = sched_getaffinity(0, sizeof set, &set) + sched_getaffinity(0, size, large);
  const int count = CPU_COUNT(&set) + CPU_COUNT_S(size, large);
  CPU_FREE(large);
  return known + count;
}]])
# MADV_HUGEPAGE: transparent huge pages for the large buffers.
tagrun_env_check(MADV_HUGEPAGE LINUX [[
#include <sys/mman.h>
int main() { return madvise(nullptr, 0, MADV_HUGEPAGE); }]])
# Signal codes numbered as Linux numbers them: every code a process sends
# (kill, sigqueue, tgkill) at or below 0, every code the kernel gives above
# 0. Elsewhere (SI_USER is 0x10001 on the BSDs and macOS) a sender is told
# by the codes POSIX names.
tagrun_env_check(SIGNED_SI_CODES LINUX [[
#include <signal.h>
static_assert(SI_USER == 0 && SI_QUEUE < 0 && SI_TKILL < 0 && SI_KERNEL > 0);
int main() { return 0; }]])

configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/env/env_config.h.in
               ${CMAKE_BINARY_DIR}/generated/env_config.h)
