// The portable path of the candidate filter, for every machine: its code,
// in portable_path.inc, is built here once for the machine's baseline and,
// on s390x, once more for z13, each build with a table entry of its own.
// An .inc rather than a template, because a target is set by a pragma
// around code, not by a template argument.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "filter/filter_path.h"
#include "tagged_value.h"

// SSE2 on x86-64, NEON on AArch64, scalar code on s390x.
namespace tagrun::filter::baseline {
#include "filter/portable_path.inc"
}  // namespace tagrun::filter::baseline

#if TAGRUN_S390X_VECTOR_CLONE
// Debian's s390x baseline (z196) has no vector facility, so the path above
// is scalar code there; z13 and later machines run this build of it, which
// the compiler lowers to the vector facility. Its code is compiled for z13
// as a whole: on s390x a function built for one target cannot be inlined
// into one built for another.
#pragma GCC push_options
#pragma GCC target("arch=z13")
namespace tagrun::filter::z13 {
#include "filter/portable_path.inc"
}  // namespace tagrun::filter::z13
#pragma GCC pop_options
#endif
