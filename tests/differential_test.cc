// The tool against the model on many seeded random files dense in tag bytes
// and run values, in both modes, at the default limits and at block sizes
// and candidate caps small enough to exercise every straddle and the
// fallback, in one scan and split among workers; and on sparse files, whose
// holes the scan skips, on tmpfs and on the disk's file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gathering.h"
#include "model.h"
#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// First values near the places where a run wraps or changes its top bytes.
std::int32_t random_first(std::mt19937_64& random) {
  const std::int32_t interesting[] = {
      0, 1, -1, -100, INT_MAX - 48, INT_MIN, 0x12FFFFA0, 0x0605FFF0, 0x06060600, 100663296, -50};
  if (random() % 2 == 0) {
    return interesting[random() % std::size(interesting)];
  }
  return static_cast<std::int32_t>(random());
}

std::int32_t random_new_first(std::mt19937_64& random, std::int32_t first) {
  switch (random() % 6) {
    case 0:
      return 0;  // find mode
    case 1:
      return run_value(first, 1);
    case 2:
      return run_value(first, static_cast<int>(random() % 176) + 1);
    case 3:
      return run_value(first, -static_cast<int>(random() % 176) - 1);
    case 4:
      return first;
    default:
      return static_cast<std::int32_t>(random());
  }
}

// A file to run the tool on against the model, and the run's values.
struct Trial {
  std::string name = {};  // for the failure messages
  Bytes file;
  std::int32_t first;
  std::int32_t new_first;
  std::vector<ScanLimits> limits;    // a run under each
  std::vector<Extent> extents = {};  // what is written of the file when it is made sparse
};

// Runs the tool on a copy of trial's file, or on a sparse copy in
// |sparse_dir| when that is not empty, under each of its limits, and
// expects what the model gives. Returns false at the first that differs.
bool matches_model(const Trial& trial, const std::string& sparse_dir = "") {
  const ModelRun expected = model_run(trial.file, trial.first, trial.new_first);
  const std::vector<std::string> values{std::to_string(trial.first),
                                        std::to_string(trial.new_first)};
  for (const ScanLimits& limit : trial.limits) {
    SCOPED_TRACE(trial.name + (sparse_dir.empty() ? "" : " in " + sparse_dir) + ": first " +
                 values[0] + ", new first " + values[1] + ", size " +
                 std::to_string(trial.file.size()) + ", extents " +
                 std::to_string(trial.extents.size()) + ", block " +
                 std::to_string(limit.block_size) + ", cap " + std::to_string(limit.candidate_cap) +
                 ", workers " + std::to_string(limit.workers));
    const InProcessRun run = sparse_dir.empty() ? run_in_process(trial.file, values, limit)
                                                : run_in_process_sparse(trial.file, trial.extents,
                                                                        sparse_dir, values, limit);
    expect_same_as_model(run, expected);
    if (::testing::Test::HasFailure()) {
      return false;
    }
  }
  return true;
}

// Rounds of trials drawn at random: in each of |sparse_dirs| (a plain file
// where the folder is ""), a generator seeded with |seed| draws |rounds|
// trials with |draw|, given the round's number. Stops at the first trial
// that differs from the model.
void run_rounds(std::uint64_t seed, int rounds,
                const std::function<Trial(std::mt19937_64&, int)>& draw,
                const std::vector<std::string>& sparse_dirs = {""}) {
  for (const std::string& dir : sparse_dirs) {
    std::mt19937_64 random(seed);
    for (int round = 0; round < rounds; ++round) {
      Trial trial = draw(random, round);
      trial.name = "round " + std::to_string(round);
      if (!matches_model(trial, dir)) {
        return;
      }
    }
  }
}

TEST(DifferentialTest, MatchesTheModelOnRandomFiles) {
  const ScanLimits limits[] = {
      {},
      {.block_size = 1, .candidate_cap = 0},
      {.block_size = 2, .candidate_cap = 1},
      {.block_size = 7, .candidate_cap = 5},
      {.block_size = 64, .candidate_cap = 1 << 20},
      // Split among workers, at every byte or every few.
      {.block_size = 1, .candidate_cap = 0, .workers = 3, .min_worker_bytes = 1},
      {.block_size = 1, .candidate_cap = 4, .workers = 16, .min_worker_bytes = 1},
      {.block_size = 3, .candidate_cap = 7, .workers = 2, .min_worker_bytes = 1},
      {.block_size = 5, .candidate_cap = 1 << 20, .workers = 7, .min_worker_bytes = 1},
  };
  run_rounds(20261211, 1500, [&](std::mt19937_64& random, int round) {
    const std::int32_t first = random_first(random);
    const std::int32_t new_first = random_new_first(random, first);
    Bytes file = random_file(random, first, random() % 400);
    return Trial{.file = std::move(file),
                 .first = first,
                 .new_first = new_first,
                 .limits = {limits[static_cast<std::size_t>(round) % std::size(limits)]}};
  });
}

// Files larger than a block and dense in candidates, past the default cap's
// small cousins, so that the fallback rereads several blocks.
TEST(DifferentialTest, MatchesTheModelAcrossManyBlocks) {
  run_rounds(7, 40, [](std::mt19937_64& random, int) {
    const std::int32_t first = random_first(random);
    const std::int32_t new_first = random_new_first(random, first);
    Bytes file = random_file(random, first, 20000 + random() % 20000);
    const ScanLimits limit{
        .block_size = 1000 + random() % 3000,
        .candidate_cap = random() % 2 == 0 ? std::size_t{100} : std::size_t{1} << 20,
        .workers = std::array{1, 2, 5}[random() % 3],
        .min_worker_bytes = 1};
    return Trial{
        .file = std::move(file), .first = first, .new_first = new_first, .limits = {limit}};
  });
}

// More candidates than the default cap holds, at the default limits: the
// gathering stops at the cap, the last candidates are found from the end
// backwards, and each value is reread over blocks of the real size.
TEST(DifferentialTest, MatchesTheModelPastTheDefaultCap) {
  std::mt19937_64 random(11);
  const std::int32_t first = 0x12FFFFA0;  // the run crosses a top byte
  const std::size_t count = ScanLimits{}.candidate_cap + 100000;
  Bytes file;
  file.reserve(count * 6);
  for (std::size_t i = 0; i < count; ++i) {
    // Mostly in run order, so that many values are found; now and then a
    // value out of order, and noise between.
    const int k =
        random() % 8 == 0 ? static_cast<int>(random() % 177) : static_cast<int>(i * 177 / count);
    const Bytes value = tagged(run_value(first, k));
    file.insert(file.end(), value.begin(), value.end());
    if (random() % 4 == 0) {
      file.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  // One scan, and split among workers, which each pass the cap or not.
  for (const std::int32_t new_first : {0, run_value(first, 1), 5}) {
    if (!matches_model({.name = "past the cap",
                        .file = file,
                        .first = first,
                        .new_first = new_first,
                        .limits = {{.workers = 1, .min_worker_bytes = 1},
                                   {.workers = 2, .min_worker_bytes = 1},
                                   {.workers = 4, .min_worker_bytes = 1}}})) {
      return;
    }
  }
}

constexpr std::size_t kPage = 4096;

// Files split among workers where a split can go wrong, each against the
// model in both modes: a tagged value on each side of a split and across
// it, its tag in the last four bytes of a range and its value bytes in the
// next; ranges of a tag position or none; a range that ends in a hole, the
// value bytes of a tag at the end of an extent lying in that hole.
TEST(DifferentialTest, MatchesTheModelSplitAtAwkwardPlaces) {
  constexpr std::int32_t kFirst = -3;  // the run holds 0: a value that lies in a hole
  struct Case {
    std::string name;
    Bytes file;
    std::vector<Extent> extents;  // none: not sparse
    ScanLimits limits;
  };
  std::vector<Case> cases;
  // 64 bytes in two ranges split after byte 32; at block size 8 as well,
  // where the split lies at a block's start.
  for (const std::size_t block : {std::size_t{1}, std::size_t{8}}) {
    const ScanLimits two{.block_size = block, .workers = 2, .min_worker_bytes = 1};
    const auto split = static_cast<std::size_t>(range_begin(64, block, 2, 1));
    for (std::size_t tag = split - 6; tag <= split + 5; ++tag) {
      Bytes file(64, 0x01);
      const Bytes value = tagged(run_value(kFirst, 7));
      std::copy(value.begin(), value.end(), file.begin() + static_cast<std::ptrdiff_t>(tag));
      // A second value right after it, so that a rewrite moves on past it.
      const Bytes next = tagged(run_value(kFirst, 8));
      std::copy(next.begin(), next.end(), file.begin() + static_cast<std::ptrdiff_t>(tag + 5));
      cases.push_back({"block " + std::to_string(block) + ", tag at " + std::to_string(tag) +
                           ", ranges split at tag position " + std::to_string(split),
                       file,
                       {},
                       two});
    }
  }
  // A range per tag position, or none: more workers than the file has.
  const Bytes dense = concat({tagged(kFirst),
                              {0x06},
                              tagged(run_value(kFirst, 1)),
                              {0x06, 0x06},
                              tagged(run_value(kFirst, 2)),
                              tagged(run_value(kFirst, 1))});
  for (const int workers : {4, 7, 16}) {
    for (std::size_t size = 0; size <= dense.size(); size += 3) {
      cases.push_back({std::to_string(workers) + " workers on " + std::to_string(size) + " bytes",
                       Bytes(dense.begin(), dense.begin() + static_cast<std::ptrdiff_t>(size)),
                       {},
                       {.block_size = 1, .workers = workers, .min_worker_bytes = 1}});
    }
  }
  // Five pages, data in the first and the last two: split in two, the
  // first range ends in the hole, the second begins in it. The first
  // page ends in a tag whose value bytes, all zero, lie in the hole.
  Bytes sparse(5 * kPage, 0x01);
  std::fill(sparse.begin() + kPage, sparse.begin() + 3 * kPage, 0);
  sparse[kPage - 1] = VALUE_TAG;
  const Bytes last = tagged(run_value(kFirst, 5));
  std::copy(last.begin(), last.end(), sparse.end() - 5);
  const std::vector<Extent> extents = {{0, kPage}, {3 * kPage, 2 * kPage}};
  for (const int workers : {2, 3, 5}) {
    for (const std::size_t block : {kPage, std::size_t{1}}) {
      cases.push_back(
          {std::to_string(workers) + " workers on a sparse file, block " + std::to_string(block),
           sparse,
           extents,
           {.block_size = block, .candidate_cap = 1, .workers = workers, .min_worker_bytes = 1}});
      cases.push_back({std::to_string(workers) + " workers on a sparse file, block " +
                           std::to_string(block) + ", no cap",
                       sparse,
                       extents,
                       {.block_size = block, .workers = workers, .min_worker_bytes = 1}});
    }
  }
  for (const Case& c : cases) {
    for (const std::int32_t new_first : {0, 1000}) {
      for (const std::string& dir :
           c.extents.empty() ? std::vector<std::string>{""} : scratch_dirs()) {
        matches_model({.name = c.name,
                       .file = c.file,
                       .first = kFirst,
                       .new_first = new_first,
                       .limits = {c.limits},
                       .extents = c.extents},
                      dir);
      }
    }
  }
}

// Random bytes with a few tagged run values: few enough that the values at
// extent ends decide what a run finds.
Bytes sparse_values(std::mt19937_64& random, std::int32_t first, std::size_t size) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  for (std::size_t i = 0; i < size / 1000 && size >= 5; ++i) {
    const Bytes value = tagged(run_value(first, static_cast<int>(random() % 177)));
    std::copy(value.begin(), value.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(random() % (size - 4)));
  }
  return bytes;
}

// A sparse file of size bytes: random extents (page-aligned, so that the
// file system leaves real holes between them) of the random_file pieces,
// zeros elsewhere. Some extents end in a tag byte and the low bytes of a
// run value whose high bytes are zero: the rest of the value lies in the
// hole that follows, so the value matches only if the hole's zeros are read
// as zeros. With first near 0, such values are in the run.
Bytes sparse_file(std::mt19937_64& random, std::int32_t first, std::size_t size,
                  std::vector<Extent>& extents) {
  Bytes file(size, 0);
  extents.clear();
  const std::size_t pages = (size + kPage - 1) / kPage;
  const unsigned data_share = static_cast<unsigned>(random() % 4);  // 0: all hole
  for (std::size_t page = 0; page < pages;) {
    std::size_t length = 1 + random() % 3;
    length = std::min(length, pages - page);
    if (random() % 4 < data_share) {
      const std::size_t offset = page * kPage;
      const std::size_t bytes = std::min(length * kPage, size - offset);
      const Bytes data = random() % 3 == 0 ? random_file(random, first, bytes)
                                           : sparse_values(random, first, bytes);
      std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
      if (random() % 3 != 0 && offset + bytes < size) {
        // 1 to 4 bytes of a tagged value at the extent's end.
        const std::size_t in_extent = std::min<std::size_t>(1 + random() % 4, bytes);
        const std::int32_t value =
            random() % 4 == 0 ? 0 : static_cast<std::int32_t>(random() % 177);
        const Bytes whole = tagged(value);
        std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(in_extent),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + bytes - in_extent));
      }
      if (!extents.empty() && extents.back().offset + extents.back().length == offset) {
        extents.back().length += bytes;
      } else {
        extents.push_back({offset, bytes});
      }
    }
    page += length;
  }
  return file;
}

// First values whose runs hold 0 and the small values at extent ends, and
// now and then any first value.
std::int32_t sparse_first(std::mt19937_64& random) {
  if (random() % 4 == 0) {
    return random_first(random);
  }
  return -static_cast<std::int32_t>(random() % 177);
}

TEST(DifferentialTest, MatchesTheModelOnSparseFiles) {
  const ScanLimits limits[] = {
      {},
      {.block_size = 1, .candidate_cap = 0},
      {.block_size = 5, .candidate_cap = 3},
      {.block_size = 7, .candidate_cap = 1 << 20},
      {.block_size = 4096, .candidate_cap = 2},
      {.block_size = 4097, .candidate_cap = 1 << 20},
      {.block_size = 3 * 4096 - 2, .candidate_cap = 40},
      // Split among workers: at pages, where holes begin and end, or
      // anywhere.
      {.block_size = 4096, .candidate_cap = 2, .workers = 3, .min_worker_bytes = 1},
      {.block_size = 4096, .candidate_cap = 1 << 20, .workers = 5, .min_worker_bytes = 1},
      {.block_size = 5, .candidate_cap = 3, .workers = 4, .min_worker_bytes = 1},
      {.block_size = 4097, .candidate_cap = 1 << 20, .workers = 2, .min_worker_bytes = 1},
  };
  run_rounds(
      20261212, 250,
      [&](std::mt19937_64& random, int round) {
        const std::int32_t first = sparse_first(random);
        const std::int32_t new_first = random_new_first(random, first);
        const ScanLimits& limit = limits[static_cast<std::size_t>(round) % std::size(limits)];
        // Tiny blocks read a byte or a few per call: keep their files short.
        const std::size_t pages = limit.block_size < 64 ? 3 : 12;
        const std::size_t size = random() % (pages * kPage) + (random() % 2 == 0 ? 0 : kPage);
        std::vector<Extent> extents;
        Bytes file = sparse_file(random, first, size, extents);
        return Trial{.file = std::move(file),
                     .first = first,
                     .new_first = new_first,
                     .limits = {limit},
                     .extents = std::move(extents)};
      },
      scratch_dirs());
}

// Holes longer than the default block, extents of a page to over a block,
// at the default block size; with a small cap, the rereads and the backward
// search for the last candidates cross the holes too.
TEST(DifferentialTest, MatchesTheModelOnSparseFilesPastABlock) {
  constexpr std::size_t kBlock = ScanLimits{}.block_size;
  run_rounds(
      99, 6,
      [](std::mt19937_64& random, int) {
        const std::int32_t first = sparse_first(random);
        const std::int32_t new_first = random_new_first(random, first);
        Bytes file(4 * kBlock + random() % (2 * kBlock), 0);
        std::vector<Extent> extents;
        // An extent at the start or not, then extents and holes of up to
        // two blocks; the last may end before the file does.
        for (std::size_t at = random() % 2 == 0 ? 0 : kPage * (1 + random() % 200);
             at < file.size();) {
          const std::size_t length =
              std::min(file.size() - at, kPage * (1 + random() % (2 * kBlock / kPage)));
          const Bytes data = random() % 3 == 0 ? random_file(random, first, length)
                                               : sparse_values(random, first, length);
          std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
          if (at + length < file.size()) {
            // A tag whose value, 0 or a small one, runs into the hole.
            const std::size_t in_extent = 1 + random() % 4;
            const Bytes value = tagged(static_cast<std::int32_t>(random() % 177));
            std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(in_extent),
                      file.begin() + static_cast<std::ptrdiff_t>(at + length - in_extent));
          }
          extents.push_back({at, length});
          at += length + kPage * (1 + random() % (2 * kBlock / kPage));
        }
        return Trial{.file = std::move(file),
                     .first = first,
                     .new_first = new_first,
                     .limits = {ScanLimits{},
                                {.block_size = kBlock, .candidate_cap = 100},
                                {.workers = 3, .min_worker_bytes = 1},
                                {.block_size = kBlock,
                                 .candidate_cap = 100,
                                 .workers = 4,
                                 .min_worker_bytes = 1}},
                     .extents = std::move(extents)};
      },
      scratch_dirs());
}

}  // namespace
}  // namespace tagrun::testing
