// The tool's speed against the floor of reading the file once.
//
// Makes seeded files on /dev/shm (so they are cached), runs the built tagrun
// on them as a child process with standard output to /dev/null, and prints,
// per file, the median time of a find run and of a rewrite run, the median
// time of one plain read() of the same file in the blocks the tool reads
// (the floor), and
// the median of the ratios, each tool run paired with a floor measured right
// before it. Medians of paired ratios keep the figures steady on a machine
// shared with other work. The rewrite runs write back the values they find
// (new first = first), so the files stay as made. A second floor is a
// process of its own reading the file the same way (dd), paired with one
// more find run: the tool is a process too, and starting one costs a few
// milliseconds here, a fifth of reading 256 MiB.
//
// Before them, each candidate filter path on one block in cache (the rates
// the run-time choice of path is set from); after them, the tool against
// itself built with the portable path forced.
//
// Also: the tool free to use every CPU against it pinned to one (its
// gathering split among workers, or one scan), each run paired with a read
// of the file's data, and, when $TAGRUN_BENCH_REFERENCE names another
// build, that build pinned to one CPU too; the gathering split in two
// against one scan on files of 256 KiB to 16 MiB, in process, which
// ScanLimits::min_worker_bytes is set from; the ratio against a
// byte-at-a-time stdio find run written here, on 16 MiB; the peak memory
// of the child (ru_maxrss through wait4); the rate of report lines on a
// file whose every candidate is reported; and a sparse file of 16 GiB
// holding four 64 MiB extents against a plain file of the same four
// extents, each run on the one paired with the same run on the other,
// alternately.
//
// Sections can be run alone, named on the command line: filter, tool,
// portable, threads, threshold, misc, sparse (all of them by default).
//
// Every file is described once (a FileRecipe) and made by make_file; the
// tables' rows are one list of cases (a label, a file, a first value, the
// tables it is in), so a new case is one more line there and a new kind of
// run one more table and the function that measures a row of it. The
// figures keep their format, so runs can be compared.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "env/env.h"
#include "filter/candidate_filter.h"
#include "request.h"
#include "run.h"
#include "scan_limits.h"
#include "stream_writer.h"
#include "tagged_value.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The floor reads through the same block size as the tool.
constexpr std::size_t kBlock = tagrun::ScanLimits{}.block_size;
constexpr auto kTaggedSize = static_cast<std::size_t>(tagrun::TAGGED_VALUE_SIZE);
// The filter reads the value bytes of its last tag position too.
constexpr std::size_t kValueBytes = kTaggedSize - 1;
constexpr int kRepetitions = 9;

// The run planted in the files. It crosses a top-byte boundary:
// 0x12FFFFA0 .. 0x13000050.
constexpr std::int32_t kFirst = 0x12FFFFA0;
// A first value whose run no file holds.
constexpr std::int32_t kAbsentFirst = 123456789;
// 0x06060606: its values' top byte is the tag byte, which makes tag bytes
// and the byte four places after them pass the filter's first test; on a
// file dense in tag bytes, the filter's worst case.
constexpr auto kWorstFirst =
    static_cast<std::int32_t>(std::uint32_t{tagrun::VALUE_TAG} * 0x01010101U);

constexpr const char* kTool = TAGRUN_BINARY;
// The same tool built with the portable filter path forced, as it runs on
// machines without an x86 path of its own.
constexpr const char* kPortableTool = TAGRUN_PORTABLE_BINARY;

using Clock = std::chrono::steady_clock;

// Strings joined by append: GCC 12 at -O3 warns (-Wrestrict, falsely) inside
// the standard library's operator+ on some targets, s390x among them.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    joined.append(part);
  }
  return joined;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tagrun_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void put_tagged(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t value) {
  bytes[at] = tagrun::VALUE_TAG;
  tagrun::store_value(value, &bytes[at + 1]);
}

// Random bytes; with tag_percent > 0, that share of them are tag bytes.
std::vector<std::uint8_t> random_bytes(std::size_t size, int tag_percent, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  std::size_t i = 0;
  if (tag_percent == 0) {
    for (; i + 8 <= size; i += 8) {
      const std::uint64_t r = random();
      std::memcpy(&bytes[i], &r, 8);
    }
  }
  for (; i < size; i += 4) {
    std::uint64_t r = random();
    for (std::size_t j = i; j < std::min(size, i + 4); ++j, r >>= 16) {
      const bool tag = (r & 0xFF) * 100 < static_cast<std::uint64_t>(tag_percent) * 256;
      bytes[j] = tag ? tagrun::VALUE_TAG : static_cast<std::uint8_t>(r >> 8);
    }
  }
  return bytes;
}

// The run's values, tagged, in run order, spread over the whole file.
void plant_run(std::vector<std::uint8_t>& bytes, std::int32_t first) {
  const std::size_t step = (bytes.size() - kTaggedSize) / tagrun::RUN_LENGTH;
  for (int k = 0; k < tagrun::RUN_LENGTH; ++k) {
    put_tagged(bytes, static_cast<std::size_t>(k) * step + step / 2, tagrun::run_value(first, k));
  }
}

// A tagged run value every five bytes: value k at the i-th, k = i % 177 when
// cycling, else k = i * 177 / count, each value's copies together in run
// order (then a find run reports every one of them).
std::vector<std::uint8_t> all_tagged(std::size_t size, std::int32_t first, bool cycling) {
  std::vector<std::uint8_t> bytes(size, 0);
  const std::size_t count = size / kTaggedSize;
  for (std::size_t i = 0; i < count; ++i) {
    const auto k =
        static_cast<int>(cycling ? i % tagrun::RUN_LENGTH : i * tagrun::RUN_LENGTH / count);
    put_tagged(bytes, kTaggedSize * i, tagrun::run_value(first, k));
  }
  return bytes;
}

// How a file's bytes are made; the runs are kFirst's.
enum class Fill {
  kRandom,
  kRunPlanted,  // random bytes with the run planted
  // A tagged run value every five bytes, cycling through the run: every
  // position a candidate, far past the candidate cap.
  kPastCap,
  // The same with each value's copies together: a find run reports every one.
  kAllReported,
};

struct FileRecipe {
  Fill fill;
  std::size_t size;  // of the bytes made
  int tag_percent = 0;
  std::uint64_t seed = 0;
  // Where the bytes lie, in as many equal extents, in a file of file_size
  // bytes that is otherwise holes; none: the bytes are the whole file.
  std::span<const std::int64_t> extents = {};
  std::int64_t file_size = 0;
};

constexpr std::size_t kFileSize = 256 * kMiB;
constexpr std::size_t kExtent = 64 * kMiB;
constexpr auto kExtentOffset = static_cast<std::int64_t>(kExtent);
// The first 1 GiB into the file and one every 4 GiB after it, the last
// 3 GiB before the end.
constexpr std::int64_t kSparseExtents[] = {kGiB, 5 * kGiB, 9 * kGiB, 13 * kGiB};
// Written as extents too: on tmpfs, how a file was written (the size of its
// page cache folios) changes how fast it reads, by half.
constexpr std::int64_t kSparseDataExtents[] = {0, kExtentOffset, 2 * kExtentOffset,
                                               3 * kExtentOffset};

// The filter paths' blocks: no run planted.
constexpr FileRecipe kRandomBlock{.fill = Fill::kRandom, .size = kBlock + kValueBytes, .seed = 11};
constexpr FileRecipe kTagsBlock{
    .fill = Fill::kRandom, .size = kBlock + kValueBytes, .tag_percent = 20, .seed = 12};
constexpr FileRecipe kRandomFile{.fill = Fill::kRunPlanted, .size = kFileSize, .seed = 1};
constexpr FileRecipe kTagsFile{
    .fill = Fill::kRunPlanted, .size = kFileSize, .tag_percent = 20, .seed = 2};
constexpr FileRecipe kPastCapFile{.fill = Fill::kPastCap, .size = kFileSize};
static_assert(kPastCapFile.size / kTaggedSize > tagrun::ScanLimits{}.candidate_cap);
constexpr FileRecipe kEmptyFile{.fill = Fill::kRandom, .size = 0};
constexpr FileRecipe kStdioFile{.fill = Fill::kRunPlanted, .size = 16 * kMiB, .seed = 3};
constexpr FileRecipe kAllReportedFile{.fill = Fill::kAllReported, .size = 64 * kMiB};
constexpr FileRecipe kSparseFile{.fill = Fill::kRunPlanted,
                                 .size = 4 * kExtent,
                                 .seed = 4,
                                 .extents = kSparseExtents,
                                 .file_size = 16 * kGiB};
// The same bytes in a file of their extents alone.
constexpr FileRecipe data_alone(FileRecipe recipe, std::span<const std::int64_t> extents) {
  recipe.extents = extents;
  recipe.file_size = static_cast<std::int64_t>(recipe.size);
  return recipe;
}
constexpr FileRecipe kSparseDataFile = data_alone(kSparseFile, kSparseDataExtents);

std::vector<std::uint8_t> make_bytes(const FileRecipe& recipe) {
  if (recipe.fill == Fill::kPastCap || recipe.fill == Fill::kAllReported) {
    return all_tagged(recipe.size, kFirst, recipe.fill == Fill::kPastCap);
  }
  std::vector<std::uint8_t> bytes = random_bytes(recipe.size, recipe.tag_percent, recipe.seed);
  if (recipe.fill == Fill::kRunPlanted) {
    plant_run(bytes, kFirst);
  }
  return bytes;
}

// A descriptor of the file at path, closed at the end of its scope, or by
// close() where a write's error may show only there.
class OpenFile {
 public:
  OpenFile(const std::string& path, int flags)
      : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      fail(concat({"open(", path_, ")"}));
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int fd() const { return fd_; }

  void close() {
    if (::close(std::exchange(fd_, -1)) != 0) {
      fail(concat({"close(", path_, ")"}));
    }
  }

 private:
  const std::string& path_;
  int fd_;
};

// Writes bytes as extents of equal size, one at each offset, into a new
// file of file_size bytes that is otherwise holes.
void write_extents(const std::string& path, std::span<const std::uint8_t> bytes,
                   std::span<const std::int64_t> offsets, std::int64_t file_size) {
  const std::size_t extent_size = bytes.size() / offsets.size();
  OpenFile file(path, O_WRONLY | O_CREAT | O_TRUNC);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    for (std::size_t done = 0; done < extent_size;) {
      const ssize_t n =
          ::pwrite(file.fd(), bytes.data() + i * extent_size + done, extent_size - done,
                   static_cast<off_t>(offsets[i] + static_cast<std::int64_t>(done)));
      if (n <= 0) {
        fail(concat({"pwrite(", path, ")"}));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::ftruncate(file.fd(), static_cast<off_t>(file_size)) != 0) {
    fail(concat({"ftruncate(", path, ")"}));
  }
  file.close();
}

void make_file(const std::string& path, const FileRecipe& recipe) {
  // Freed before the runs: a forked child's peak memory counts it.
  const std::vector<std::uint8_t> bytes = make_bytes(recipe);
  if (recipe.extents.empty()) {
    constexpr std::int64_t kWhole[] = {0};
    write_extents(path, bytes, kWhole, static_cast<std::int64_t>(bytes.size()));
  } else {
    write_extents(path, bytes, recipe.extents, recipe.file_size);
  }
}

// A file on /dev/shm, made again only when a case needs other bytes than
// the one before it, and removed at the end.
class BenchFile {
 public:
  explicit BenchFile(std::string path) : path_(std::move(path)) {}
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  ~BenchFile() {
    if (made_ != nullptr) {
      ::unlink(path_.c_str());
    }
  }

  const std::string& holding(const FileRecipe& recipe) {
    if (made_ != &recipe) {
      make_file(path_, recipe);
      made_ = &recipe;
    }
    return path_;
  }

 private:
  const std::string path_;
  const FileRecipe* made_ = nullptr;
};

// The tables a case is a row of. A new kind of run is one more table, and
// the function that measures a row of it.
enum Table : unsigned {
  kFilterTable = 1U << 0,    // each filter path on the case's block
  kToolTable = 1U << 1,      // the tool against a read and against dd
  kPortableTable = 1U << 2,  // the tool against itself with the portable path forced
  kThreadsTable = 1U << 3,   // the tool on every CPU against it pinned to one
};

struct Case {
  const char* name;
  const FileRecipe& file;
  std::int32_t first;
  unsigned tables;
};

// Each table runs its rows in this order, one line a row.
constexpr Case kCases[] = {
    {"random", kRandomBlock, kFirst, kFilterTable},
    {"20% tags", kTagsBlock, kFirst, kFilterTable},
    {"20% tags, first 0x06060606", kTagsBlock, kWorstFirst, kFilterTable},
    {"random, run planted", kRandomFile, kFirst, kToolTable | kPortableTable | kThreadsTable},
    {"random, run absent", kRandomFile, kAbsentFirst, kToolTable},
    {"20% tags, run planted", kTagsFile, kFirst, kToolTable | kPortableTable | kThreadsTable},
    {"20% tags, first 0x06060606", kTagsFile, kWorstFirst,
     kToolTable | kPortableTable | kThreadsTable},
    {"all tagged (past cap)", kPastCapFile, kFirst, kToolTable | kThreadsTable},
    {"sparse 16 GiB, 4x64 MiB", kSparseFile, kFirst, kThreadsTable},
};

template <typename Measure>
void run_table(Table table, Measure measure) {
  for (const Case& c : kCases) {
    if ((c.tables & table) != 0) {
      measure(c);
    }
  }
}

// One read() of the whole file in kBlock blocks: the floor.
double plain_read(const std::string& path) {
  static_assert(kBlock % 64 == 0);
  std::vector<std::uint8_t> buffer(kBlock);
  std::uint8_t sink = 0;
  const Clock::time_point start = Clock::now();
  {  // the open and the close inside the time
    const OpenFile file(path, O_RDONLY);
    while (true) {
      const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
      if (n < 0) {
        fail(concat({"read(", path, ")"}));
      }
      if (n == 0) {
        break;
      }
      sink = static_cast<std::uint8_t>(sink ^ buffer[static_cast<std::size_t>(n) - 1]);
    }
  }
  const double elapsed = seconds_since(start);
  if (sink == 0x5A) {
    std::fputs("", stdout);  // keeps the reads from being dropped
  }
  return elapsed;
}

// Reads the extents of the file at path that recipe puts its data in, in
// kBlock blocks: the floor of a run that reads only them.
double read_extents(const std::string& path, const FileRecipe& recipe) {
  const std::size_t extent_size = recipe.size / recipe.extents.size();
  std::vector<std::uint8_t> buffer(kBlock);
  const Clock::time_point start = Clock::now();
  {  // the open and the close inside the time
    const OpenFile file(path, O_RDONLY);
    for (const std::int64_t offset : recipe.extents) {
      for (std::size_t done = 0; done < extent_size;) {
        const ssize_t n = ::pread(file.fd(), buffer.data(), std::min(kBlock, extent_size - done),
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n <= 0) {
          fail(concat({"pread(", path, ")"}));
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }
  return seconds_since(start);
}

// The floors of a gathering on every CPU: the file split in as many equal
// parts as there are CPUs, each read by a thread of its own, by pread() in
// kBlock blocks into a buffer of its own (what the gathering did before it
// mapped files), or through a memory map of its part (no copy at all;
// every byte is still loaded, by a sum of its words).
double parallel_read(const std::string& path, bool mapped) {
  const auto parts = static_cast<std::size_t>(tagrun::env::available_cpus());
  const Clock::time_point start = Clock::now();
  std::uint64_t sink = 0;
  {  // the open and the close inside the time
    const OpenFile file(path, O_RDONLY);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) {
      fail(concat({"fstat(", path, ")"}));
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Each part a multiple of the page size, so that each can be mapped.
    const std::size_t part = (size / parts + page - 1) / page * page;
    std::vector<std::uint64_t> sums(parts);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parts; ++t) {
      threads.emplace_back([&, t] {
        const std::size_t begin = std::min(size, t * part);
        const std::size_t end = std::min(size, begin + part);
        std::uint64_t sum = 0;
        if (mapped && end > begin) {
          void* const map = ::mmap(nullptr, end - begin, PROT_READ, MAP_SHARED, file.fd(),
                                   static_cast<off_t>(begin));
          if (map == MAP_FAILED) {
            fail(concat({"mmap(", path, ")"}));
          }
          (void)::madvise(map, end - begin, MADV_SEQUENTIAL);
          const auto* const words = static_cast<const std::uint64_t*>(map);
          for (std::size_t i = 0; i < (end - begin) / 8; ++i) {
            sum += words[i];
          }
          ::munmap(map, end - begin);
        } else {
          std::vector<std::uint8_t> buffer(kBlock);
          for (std::size_t at = begin; at < end;) {
            const ssize_t n = ::pread(file.fd(), buffer.data(), std::min(kBlock, end - at),
                                      static_cast<off_t>(at));
            if (n <= 0) {
              fail(concat({"pread(", path, ")"}));
            }
            sum += buffer[static_cast<std::size_t>(n) - 1];
            at += static_cast<std::size_t>(n);
          }
        }
        sums[t] = sum;
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (const std::uint64_t sum : sums) {
      sink ^= sum;
    }
  }
  const double elapsed = seconds_since(start);
  if (sink == 0x5A) {
    std::fputs("", stdout);  // keeps the reads from being dropped
  }
  return elapsed;
}

struct ChildRun {
  double seconds;
  long peak_kib;
};

// Runs program with args, standard output to /dev/null; with one_cpu,
// pinned to CPU 0 as taskset -c 0 would.
ChildRun run_child(const std::string& path, const std::vector<std::string>& args,
                   bool one_cpu = false) {
  std::vector<char*> argv;
  std::string program = path;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // fork, not posix_spawn: a vfork-style spawn shares this process's memory
  // until the exec, and the child's ru_maxrss would then start from this
  // process's peak (the files are made in memory) instead of its own.
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    if (one_cpu) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(0, &cpus);
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        ::_exit(127);
      }
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    fail("wait4");
  }
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tagrun_bench: %s %s failed\n", path.c_str(), args[0].c_str());
    std::exit(1);
  }
  return {elapsed, usage.ru_maxrss};
}

enum class Mode { kFind, kRewrite };

// A rewrite writes back the values it finds (new first = first), so the
// file stays as made.
std::vector<std::string> tool_args(const std::string& path, std::int32_t first, Mode mode) {
  const std::string text = std::to_string(first);
  return mode == Mode::kRewrite ? std::vector{path, text, text} : std::vector{path, text};
}

// A run of tool, and the plain read of the same file made right before it.
struct AfterRead {
  double floor;
  ChildRun run;
  double ratio() const { return run.seconds / floor; }
};

AfterRead after_read(const char* tool, const std::vector<std::string>& args) {
  const double floor = plain_read(args[0]);
  return {floor, run_child(tool, args)};
}

// The floor as a process of its own: one plain read of the file through the
// same block size by dd, whose start and exit cost about what the tool's do.
double process_read(const std::string& path) {
  return run_child("/bin/dd", {concat({"if=", path}), "of=/dev/null",
                               concat({"bs=", std::to_string(kBlock)}), "status=none"})
      .seconds;
}

// The tool's find mode the plain way: 177 scans from the cursor to the end
// of the file, one fgetc per byte, four more after each tag byte and a step
// back of four with fseek.
double stdio_find(const std::string& path, std::int32_t first, long* lines) {
  const Clock::time_point start = Clock::now();
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  std::FILE* out = std::fopen("/dev/null", "w");
  if (file == nullptr || out == nullptr) {
    fail("fopen");
  }
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  long cursor = 0;
  *lines = 0;
  for (int k = 0; k < tagrun::RUN_LENGTH; ++k) {
    const std::int32_t value = tagrun::run_value(first, k);
    std::fseek(file, cursor, SEEK_SET);
    for (long o = cursor; o < size; ++o) {
      if (std::fgetc(file) != tagrun::VALUE_TAG || o > size - tagrun::TAGGED_VALUE_SIZE) {
        continue;
      }
      std::uint8_t value_bytes[kValueBytes];
      for (std::uint8_t& byte : value_bytes) {
        byte = static_cast<std::uint8_t>(std::fgetc(file));
      }
      std::fseek(file, -static_cast<long>(kValueBytes), SEEK_CUR);
      if (tagrun::load_value(value_bytes) == value) {
        std::fprintf(out, "found %d at location %ld \n", value, o + 1);
        cursor = o;
        ++*lines;
      }
    }
  }
  std::fclose(out);
  std::fclose(file);
  return seconds_since(start);
}

void bench_case(const std::string& path, const Case& c) {
  const std::vector<std::string> find_args = tool_args(path, c.first, Mode::kFind);
  const std::vector<std::string> rewrite_args = tool_args(path, c.first, Mode::kRewrite);
  std::vector<double> find_times, rewrite_times, floor_times, find_ratios, rewrite_ratios;
  std::vector<double> process_floor_times, process_ratios;
  long peak = 0;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const AfterRead find = after_read(kTool, find_args);
    const AfterRead rewrite = after_read(kTool, rewrite_args);
    const double process_floor = process_read(path);
    const ChildRun find_again = run_child(kTool, find_args);
    process_floor_times.push_back(process_floor);
    process_ratios.push_back(find_again.seconds / process_floor);
    floor_times.push_back(find.floor);
    floor_times.push_back(rewrite.floor);
    find_times.push_back(find.run.seconds);
    rewrite_times.push_back(rewrite.run.seconds);
    find_ratios.push_back(find.ratio());
    rewrite_ratios.push_back(rewrite.ratio());
    peak = std::max({peak, find.run.peak_kib, rewrite.run.peak_kib});
  }
  std::printf("%-22s %9.1f %9.1f %9.1f %10.2f %10.2f %9.1f %9.2f %9.1f\n", c.name,
              median(find_times) * 1e3, median(rewrite_times) * 1e3, median(floor_times) * 1e3,
              median(find_ratios), median(rewrite_ratios), median(process_floor_times) * 1e3,
              median(process_ratios), static_cast<double>(peak) / 1024);
  std::fflush(stdout);
}

// The filter paths of the table (candidate_filter.h) from last (the plain
// loop) to first, the order of the filter section's columns.
std::vector<tagrun::FilterPath> filter_columns() {
  const std::span<const tagrun::FilterPath> paths = tagrun::filter_paths();
  return {paths.rbegin(), paths.rend()};
}

// A filter path's name for printf's %s.
std::string path_name(const tagrun::FilterPath& path) { return std::string(path.name); }

// Each filter path on one block of the size the tool reads, in cache, as
// the scan runs it right after the read: the rate at which it tests tag
// positions, median of the repetitions, the paths interleaved. This is the
// measurement the order of the table of paths is set from.
void bench_filter_paths(const Case& c) {
  const std::vector<std::uint8_t> block = make_bytes(c.file);
  const std::vector<tagrun::FilterPath> paths = filter_columns();
  constexpr int kPasses = 256;  // 128 MiB of tag positions per measurement
  const std::size_t tags = block.size() - kValueBytes;
  std::vector<std::uint32_t> out(1024);
  std::printf("%-28s", c.name);
  std::vector<std::vector<double>> rates(paths.size());
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      if (!paths[p].supported(tagrun::this_cpu())) {
        continue;
      }
      std::size_t found = 0;
      const Clock::time_point start = Clock::now();
      for (int pass = 0; pass < kPasses; ++pass) {
        for (std::size_t from = 0; from < tags;) {
          found += tagrun::find_candidates(block, from, tags, c.first, tagrun::RUN_LENGTH, out,
                                           &from, paths[p]);
        }
      }
      const double elapsed = seconds_since(start);
      // Keeps the work: the count is never this large.
      if (found == SIZE_MAX) {
        std::printf("!");
      }
      rates[p].push_back(static_cast<double>(tags) * kPasses / elapsed / 1e9);
    }
  }
  for (const std::vector<double>& path_rates : rates) {
    if (path_rates.empty()) {
      std::printf(" %10s", "-");
    } else {
      std::printf(" %10.1f", median(path_rates));
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The tool as built against the same tool with the portable path forced,
// each run paired with a plain read made just before it: medians of the
// ratios to the read, and of portable / built, find and rewrite.
void bench_portable_case(const std::string& path, const Case& c) {
  const std::vector<std::string> find_args = tool_args(path, c.first, Mode::kFind);
  const std::vector<std::string> rewrite_args = tool_args(path, c.first, Mode::kRewrite);
  std::vector<double> find_ratios, rewrite_ratios, portable_find_ratios, portable_rewrite_ratios,
      find_against, rewrite_against;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const AfterRead find = after_read(kTool, find_args);
    const AfterRead portable_find = after_read(kPortableTool, find_args);
    const AfterRead rewrite = after_read(kTool, rewrite_args);
    const AfterRead portable_rewrite = after_read(kPortableTool, rewrite_args);
    find_ratios.push_back(find.ratio());
    portable_find_ratios.push_back(portable_find.ratio());
    rewrite_ratios.push_back(rewrite.ratio());
    portable_rewrite_ratios.push_back(portable_rewrite.ratio());
    find_against.push_back(portable_find.run.seconds / find.run.seconds);
    rewrite_against.push_back(portable_rewrite.run.seconds / rewrite.run.seconds);
  }
  std::printf("%-28s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", c.name, median(find_ratios),
              median(rewrite_ratios), median(portable_find_ratios), median(portable_rewrite_ratios),
              median(find_against), median(rewrite_against));
}

// The floor of a run on the file at path made from recipe: one read of its
// data, in the blocks the tool reads.
double read_floor(const std::string& path, const FileRecipe& recipe) {
  return recipe.extents.empty() ? plain_read(path) : read_extents(path, recipe);
}

// Another build of the tool to hold this one against, pinned to one CPU
// as well, when $TAGRUN_BENCH_REFERENCE names one (a build of an earlier
// commit, say); nullptr otherwise.
const char* reference_tool() {
  const char* reference = std::getenv("TAGRUN_BENCH_REFERENCE");
  return reference != nullptr && *reference != '\0' ? reference : nullptr;
}

// The tool free to use every CPU of the machine (its gathering split in as
// many), and pinned to one (one scan), find and rewrite, each run paired
// with a read of the file's data made right before it: medians of the
// ratios, and of pinned / free. With a reference tool, also the
// reference pinned to one CPU, against the read and against this one.
void bench_threads_case(const std::string& path, const Case& c) {
  const char* const reference = reference_tool();
  const std::vector<std::string> find_args = tool_args(path, c.first, Mode::kFind);
  const std::vector<std::string> rewrite_args = tool_args(path, c.first, Mode::kRewrite);
  std::vector<double> find, find_one, rewrite, rewrite_one, find_gain, rewrite_gain;
  std::vector<double> reference_find, against_reference, pread_floor, map_floor;
  long peak = 0;
  const auto ratio = [&](const char* tool, const std::vector<std::string>& args, bool one_cpu,
                         std::vector<double>& ratios) {
    const double floor = read_floor(path, c.file);
    const ChildRun run = run_child(tool, args, one_cpu);
    ratios.push_back(run.seconds / floor);
    peak = std::max(peak, run.peak_kib);
    return run.seconds;
  };
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const double free_find = ratio(kTool, find_args, false, find);
    const double pinned_find = ratio(kTool, find_args, true, find_one);
    const double free_rewrite = ratio(kTool, rewrite_args, false, rewrite);
    const double pinned_rewrite = ratio(kTool, rewrite_args, true, rewrite_one);
    if (c.file.extents.empty()) {
      pread_floor.push_back(parallel_read(path, false) / plain_read(path));
      map_floor.push_back(parallel_read(path, true) / plain_read(path));
    }
    find_gain.push_back(pinned_find / free_find);
    rewrite_gain.push_back(pinned_rewrite / free_rewrite);
    if (reference != nullptr) {
      const double reference_seconds = ratio(reference, find_args, true, reference_find);
      against_reference.push_back(pinned_find / reference_seconds);
    }
  }
  std::printf("%-28s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f", c.name, median(find), median(find_one),
              median(find_gain), median(rewrite), median(rewrite_one), median(rewrite_gain));
  if (reference != nullptr) {
    std::printf(" %9.2f %9.2f", median(reference_find), median(against_reference));
  }
  for (const std::vector<double>* floor : {&pread_floor, &map_floor}) {
    if (floor->empty()) {
      std::printf(" %9s", "-");
    } else {
      std::printf(" %9.2f", median(*floor));
    }
  }
  std::printf(" %9.1f\n", static_cast<double>(peak) / 1024);
  std::fflush(stdout);
}

// The fixed cost inside every figure of the tables: starting the process.
void bench_process_start(BenchFile& file) {
  const std::vector<std::string> args = tool_args(file.holding(kEmptyFile), kFirst, Mode::kFind);
  std::vector<double> starts;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    starts.push_back(run_child(kTool, args).seconds);
  }
  std::printf("\nprocess start and exit (tagrun on an empty file): %.1f ms\n",
              median(starts) * 1e3);
}

// Byte-at-a-time stdio against the tool.
void bench_stdio(BenchFile& file) {
  const std::string& path = file.holding(kStdioFile);
  const std::vector<std::string> args = tool_args(path, kFirst, Mode::kFind);
  std::vector<double> tool_times;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    tool_times.push_back(run_child(kTool, args).seconds);
  }
  long lines = 0;
  const double stdio = stdio_find(path, kFirst, &lines);
  const double tool = median(tool_times);
  std::printf(
      "16 MiB random, find: byte-at-a-time stdio %.2f s (%ld lines), tagrun %.2f ms: "
      "%.0fx faster\n",
      stdio, lines, tool * 1e3, stdio / tool);
}

// StreamWriter lines: every candidate of the file is reported (13.4M lines).
void bench_report_lines(BenchFile& file) {
  const std::vector<std::string> args =
      tool_args(file.holding(kAllReportedFile), kFirst, Mode::kFind);
  std::vector<double> rates;
  long peak = 0;
  const auto expected_lines = static_cast<double>(kAllReportedFile.size / kTaggedSize);
  for (int rep = 0; rep < 3; ++rep) {
    const ChildRun run = run_child(kTool, args);
    rates.push_back(expected_lines / run.seconds);
    peak = std::max(peak, run.peak_kib);
  }
  std::printf(
      "report lines: %.1f million lines/s to /dev/null (%.1f million lines, peak %.1f MiB)\n",
      median(rates) / 1e6, expected_lines / 1e6, static_cast<double>(peak) / 1024);
}

// The sparse file against the plain file of its extents: find runs and
// rewrite runs, each on the sparse file paired with one on the plain file,
// the order alternating between repetitions. The reads of the data alone,
// paired the same way, show how much of a difference is the page cache's:
// on tmpfs, the same bytes read at different speeds in different files.
void bench_sparse(BenchFile& plain_file, BenchFile& sparse_file) {
  const std::string& plain = plain_file.holding(kSparseDataFile);
  const std::string& sparse = sparse_file.holding(kSparseFile);
  std::vector<double> sparse_find, plain_find, sparse_rewrite, plain_rewrite;
  std::vector<double> find_ratios, rewrite_ratios, read_ratios;
  long peak = 0;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const double sparse_read = read_extents(sparse, kSparseFile);
    const double plain_read_time = plain_read(plain);
    read_ratios.push_back(sparse_read / plain_read_time);
    for (const Mode mode : {Mode::kFind, Mode::kRewrite}) {
      const std::vector<std::string> sparse_args = tool_args(sparse, kFirst, mode);
      const std::vector<std::string> plain_args = tool_args(plain, kFirst, mode);
      ChildRun on_sparse{};
      ChildRun on_plain{};
      if (rep % 2 == 0) {
        on_sparse = run_child(kTool, sparse_args);
        on_plain = run_child(kTool, plain_args);
      } else {
        on_plain = run_child(kTool, plain_args);
        on_sparse = run_child(kTool, sparse_args);
      }
      const bool rewrite = mode == Mode::kRewrite;
      (rewrite ? sparse_rewrite : sparse_find).push_back(on_sparse.seconds);
      (rewrite ? plain_rewrite : plain_find).push_back(on_plain.seconds);
      (rewrite ? rewrite_ratios : find_ratios).push_back(on_sparse.seconds / on_plain.seconds);
      peak = std::max({peak, on_sparse.peak_kib, on_plain.peak_kib});
    }
  }
  std::printf(
      "sparse 16 GiB, four 64 MiB extents, against a plain 256 MiB file of them:\n"
      "  find %.1f ms against %.1f ms: %.2f times; rewrite %.1f ms against %.1f ms: %.2f "
      "times; peak %.1f MiB\n"
      "  reading the data alone: %.2f times\n",
      median(sparse_find) * 1e3, median(plain_find) * 1e3, median(find_ratios),
      median(sparse_rewrite) * 1e3, median(plain_rewrite) * 1e3, median(rewrite_ratios),
      static_cast<double>(peak) / 1024, median(read_ratios));
  std::fflush(stdout);
}

// Files too short for the tables above, each a size of kThresholdFiles.
constexpr std::size_t kThresholdSizes[] = {256 << 10, 1 * kMiB, 2 * kMiB, 3 * kMiB,
                                           4 * kMiB,  6 * kMiB, 8 * kMiB, 16 * kMiB};
constexpr std::array<FileRecipe, std::size(kThresholdSizes)> threshold_files() {
  std::array<FileRecipe, std::size(kThresholdSizes)> recipes{};
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    recipes[i] = FileRecipe{.fill = Fill::kRunPlanted, .size = kThresholdSizes[i], .seed = 5};
  }
  return recipes;
}
constexpr std::array<FileRecipe, std::size(kThresholdSizes)> kThresholdFiles = threshold_files();

// One find run in this process with |workers| gathering (the file split
// whatever its size), its report to /dev/null: the seconds it took.
double run_in_process(const std::string& path, int workers) {
  const OpenFile target(path, O_RDWR);
  const OpenFile null("/dev/null", O_WRONLY);
  struct stat status {};
  if (::fstat(target.fd(), &status) != 0) {
    fail(concat({"fstat(", path, ")"}));
  }
  tagrun::ScanLimits limits;
  limits.workers = workers;
  limits.min_worker_bytes = 1;
  tagrun::StreamWriter report(null.fd());
  tagrun::env::InterruptionHold interruptions;
  const Clock::time_point start = Clock::now();
  const tagrun::Status run =
      tagrun::execute_run(target.fd(), static_cast<std::int64_t>(status.st_size),
                          tagrun::make_request("", kFirst, 0), limits, report, interruptions);
  (void)report.flush();
  const double elapsed = seconds_since(start);
  if (!run.is_ok()) {
    tagrun::StreamWriter errors(STDERR_FILENO);
    errors.text("tagrun_bench: ");
    tagrun::print_failure(run, errors);
    (void)errors.flush();
    std::exit(1);
  }
  return elapsed;
}

// Where splitting the gathering stops paying: one worker against two on
// short files, in this process (a process's start would drown the
// difference), each run paired with the other, the order alternating;
// medians of 61. ScanLimits::min_worker_bytes is set from this.
void bench_worker_threshold(BenchFile& file) {
  std::printf("\nthe gathering split in two, in process, on short files (random, run planted)\n");
  std::printf("%-10s %12s %12s %10s\n", "size", "1 worker us", "2 workers", "2 / 1");
  for (const FileRecipe& recipe : kThresholdFiles) {
    const std::string& path = file.holding(recipe);
    std::vector<double> one, two, ratios;
    for (int rep = 0; rep < 61; ++rep) {
      double single = 0;
      double split = 0;
      if (rep % 2 == 0) {
        single = run_in_process(path, 1);
        split = run_in_process(path, 2);
      } else {
        split = run_in_process(path, 2);
        single = run_in_process(path, 1);
      }
      one.push_back(single);
      two.push_back(split);
      ratios.push_back(split / single);
    }
    std::printf("%7zu KiB %12.1f %12.1f %10.2f\n", recipe.size >> 10, median(one) * 1e6,
                median(two) * 1e6, median(ratios));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The sections named on the command line, or all of them.
  const std::vector<std::string_view> sections(argv + 1, argv + argc);
  const auto wanted = [&](std::string_view section) {
    return sections.empty() ||
           std::find(sections.begin(), sections.end(), section) != sections.end();
  };
  const std::string stem = concat({"/dev/shm/tagrun_bench_", std::to_string(::getpid())});
  BenchFile file(concat({stem, ".bin"}));
  BenchFile sparse_file(concat({stem, "_sparse.bin"}));

  std::printf(
      "tagrun_bench: medians of %d repetitions, each tool run paired with a plain read\n"
      "(%zu KiB blocks, as the tool reads) made just before it; the machine may be\n"
      "shared, so expect noise.\n",
      kRepetitions, kBlock >> 10);

  if (wanted("filter")) {
    std::printf("\nfilter paths, one %zu KiB block in cache: GB/s of tag positions tested\n",
                kBlock >> 10);
    std::printf("%-28s", "block");
    for (const tagrun::FilterPath& path : filter_columns()) {
      std::printf(" %10s", path_name(path).c_str());
    }
    std::printf("\n");
    run_table(kFilterTable, bench_filter_paths);
    std::printf("fastest path here: %s\n", path_name(tagrun::chosen_filter_path()).c_str());
  }

  if (wanted("tool")) {
    std::printf("\n%-22s %9s %9s %9s %10s %10s %9s %9s %9s\n", "file (256 MiB, cached)", "find ms",
                "rewrite", "read ms", "find/read", "rewr/read", "dd ms", "find/dd", "peak MiB");
    run_table(kToolTable, [&](const Case& c) { bench_case(file.holding(c.file), c); });
  }

  if (wanted("portable")) {
    std::printf(
        "\nthe tool as built (%s) and with the portable path forced, each against one read\n",
        path_name(tagrun::chosen_filter_path()).c_str());
    std::printf("%-28s %10s %10s %10s %10s %10s %10s\n", "file (256 MiB, cached)", "find/read",
                "rewr/read", "port find", "port rewr", "port/find", "port/rewr");
    run_table(kPortableTable, [&](const Case& c) { bench_portable_case(file.holding(c.file), c); });
  }

  if (wanted("threads")) {
    std::printf(
        "\nthe tool on every CPU (%d here) and pinned to one (taskset -c 0), each run against "
        "one read\nof the file's data made just before it; 1 cpu/all: times pinned / free\n",
        tagrun::env::available_cpus());
    std::printf("%-28s %9s %9s %9s %9s %9s %9s", "file (cached)", "find/read", "1 cpu", "1cpu/all",
                "rewr/read", "1 cpu", "1cpu/all");
    if (reference_tool() != nullptr) {
      std::printf(" %9s %9s", "ref 1cpu", "1cpu/ref");
    }
    std::printf(" %9s %9s %9s\n", "pread all", "map all", "peak MiB");
    run_table(kThreadsTable, [&](const Case& c) {
      bench_threads_case((c.file.extents.empty() ? file : sparse_file).holding(c.file), c);
    });
    if (reference_tool() != nullptr) {
      std::printf("reference: %s; 1cpu/ref: this tool pinned / the reference pinned, find\n",
                  reference_tool());
    }
    std::printf(
        "pread all, map all: the file split among as many threads as CPUs, each reading its\n"
        "part by pread() or through a memory map, against one read() (plain files only)\n");
  }

  if (wanted("misc")) {
    bench_process_start(file);
    bench_stdio(file);
    bench_report_lines(file);
  }
  if (wanted("sparse")) {
    bench_sparse(file, sparse_file);
  }
  // Last: its runs in this process raise this process's peak memory, which
  // every child forked after it would inherit as its own starting peak.
  if (wanted("threshold")) {
    bench_worker_threshold(file);
  }
  return 0;
}
