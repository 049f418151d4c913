// The reading of the target file for its scans: BlockReader reads a range
// of the file through one fixed buffer and hands it out in blocks, forwards
// or backwards, each block with the tag positions it covers. The scans
// (block_scan.h) only test the blocks' bytes; everything about how they were
// read is here.
//
// Holes: the reader asks the file system where data lies (env::next_data)
// and reads only that. A hole reads as zero bytes, and a zero
// byte is never a tag, so no tag position in a hole is handed out; but the
// value bytes of a tag in the last four bytes of an extent lie in the hole
// after it, and a block holds them as zeros. Where the file system cannot
// tell, the whole file counts as data and is read, so the blocks' contents
// never depend on the answer, only the cost does. A file changed while it
// is read gives the contents of some moment, as reads of a changing file
// always do.
#ifndef TAGRUN_BLOCK_READER_H_
#define TAGRUN_BLOCK_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "env.h"
#include "large_buffer.h"
#include "status.h"
#include "tagged_value.h"

namespace tagrun {

// A part of the file as BlockReader hands it out: |bytes|[i] is the byte at
// file offset |base| + i (zero where it lies in a hole), and the tag
// positions of the block are [0, |tag_end|), so |bytes| holds tag_end + 4
// bytes, the value bytes of its last tag position included. Valid until the
// reader's next call.
struct Block {
  std::int64_t base = 0;
  std::span<const std::uint8_t> bytes;
  std::size_t tag_end = 0;

  // The reader hands out an empty block at the end of its range only.
  [[nodiscard]] bool empty() const { return tag_end == 0; }
};

// How a range's reads begin. A scan that reads its whole range reads whole
// blocks from the start; forwards, they lie at multiples of the block size
// from the file's start, the first one cut short to reach one, so that
// ranges of a file that begin four bytes before such a multiple make the
// same reads as one range over the whole file (after the first four
// bytes, which the range before reads). One that may stop at an early
// match starts small and doubles each read up to the block size: each read
// is at most the sum of those before it plus the first, so it reads less
// than twice what it needs plus kSmallFirstRead.
enum class FirstRead { kWholeBlock, kSmall };

// Hands out the tag positions [begin, end - 4) of a range of the file that
// do not lie in a hole, each in exactly one block, forwards (start_forward)
// or backwards (start_backward). Forwards, the last four bytes of a block
// are carried into the next, so that a tagged value that straddles two
// reads is handed out once; each read lands at a 64-byte aligned address,
// the carried bytes just before it. Backwards, a block is read with the
// four value bytes past its last tag position, which the block handed out
// before began with.
//
// Before each read the reader asks where the next data lies and skips the
// hole before it. |data_call| replaces env::next_data in tests, and
// |read_call| env::read_once.
//
// A reader touches nothing but its own buffer and its file's handle, so
// readers of one file may read at once, each on its own thread.
class BlockReader {
 public:
  // The first read of a range started with FirstRead::kSmall.
  static constexpr std::size_t kSmallFirstRead = std::size_t{4} << 10;

  // The bytes of read buffer that a reader of |block_size| needs: a
  // multiple of 64, so that buffers laid end to end stay aligned.
  static constexpr std::size_t buffer_size(std::size_t block_size) {
    return kAlign + (block_size + kCarry + kAlign - 1) / kAlign * kAlign;
  }

  // Allocates the read buffer; check ready() before a range.
  BlockReader(env::NativeHandle file, std::size_t block_size,
              env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once);

  // Reads through |buffer|, which the caller owns: buffer_size(block_size)
  // bytes or more, 64-byte aligned. ready() is false when it is too short.
  BlockReader(env::NativeHandle file, std::span<std::byte> buffer, std::size_t block_size,
              env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once);

  // Whether the read buffer could be allocated.
  [[nodiscard]] bool ready() const { return block_ != nullptr; }

  // Starts handing out [|begin|, |end|) in file order: next() hands out the
  // tag positions [begin, end - 4), each block after the one before.
  void start_forward(std::int64_t begin, std::int64_t end, FirstRead first_read) {
    start(begin, end, first_read, true);
  }

  // Starts handing out [|begin|, |end|) from its end backwards: next()
  // hands out the tag positions [begin, end - 4), each block before the one
  // before.
  void start_backward(std::int64_t begin, std::int64_t end, FirstRead first_read) {
    start(begin, end, first_read, false);
  }

  // Sets |block| to the next block of the range, or to an empty block once
  // the range is done. Returns ok, or the read error, or file_changed when
  // the file ends before the range does.
  Status next(Block& block);

  // Returns ok when the file still holds the byte before |end|, by reading
  // that byte alone; file_changed when it ends before, or the read error.
  Status check_reaches(std::int64_t end);

  // The bytes read from the file so far: what the scans cost.
  [[nodiscard]] std::int64_t bytes_read() const { return bytes_read_; }

  // From now on, also adds the bytes of each read to |total| (nullptr for
  // nowhere), which other readers, on other threads, may add to as well:
  // what the run's progress shows.
  void add_reads_to(std::atomic<std::int64_t>* total) { shared_total_ = total; }

 private:
  static constexpr std::size_t kCarry = TAGGED_VALUE_SIZE - 1;
  static constexpr std::size_t kAlign = 64;
  // The first read after a hole: an extent's end is known only by reading
  // on and asking again, so reads after a hole grow from this size to the
  // block size, and a small extent costs about its own size, not a block.
  static constexpr std::size_t kFirstReadAfterHole = std::size_t{64} << 10;

  void start(std::int64_t begin, std::int64_t end, FirstRead first_read, bool forward);
  Status next_forward(Block& block);
  Status next_backward(Block& block);

  // Drops the carried bytes and moves the range on to |data|, past a hole.
  void skip_hole_to(std::int64_t data);

  // Fills bytes from offset. Returns ok, the read error, or file_changed
  // when the file ends first.
  Status read_exactly(std::span<std::uint8_t> bytes, std::int64_t offset);

  // The offset of the first data byte in [offset, end), or end when there
  // is none. offset itself when the file system cannot tell (and from then
  // on, without asking again).
  std::int64_t next_data(std::int64_t offset, std::int64_t end);

  // One past the last data byte in [begin, before), or begin when there is
  // none. Called only when [before, ...) begins with a hole; the hole is
  // skipped backwards in steps that double, then its start is found by
  // bisection, so a hole of any length costs a few dozen questions.
  std::int64_t end_of_data_before(std::int64_t begin, std::int64_t before);

  const env::NativeHandle file_;
  const std::size_t block_size_;
  const env::DataCall data_call_;
  const env::ReadCall read_call_;
  // False once the file system has failed to say where data lies.
  bool holes_known_ = true;
  std::int64_t bytes_read_ = 0;
  std::atomic<std::int64_t>* shared_total_ = nullptr;
  // The read buffer, when the reader allocated it itself.
  LargeBuffer storage_;
  // Where reads land: aligned, with kCarry bytes before it; null when
  // there is no buffer.
  std::uint8_t* const block_;

  // The range being handed out.
  bool forward_ = true;
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
  // The size of the next read, and where it starts again after a hole.
  std::size_t read_size_ = 0;
  std::size_t read_size_after_hole_ = 0;
  // Forwards, by whole blocks: the multiple of the block size that no read
  // crosses, the first after the range's start (0 when none is needed).
  std::int64_t first_read_end_ = 0;

  // Forwards: the next offset to read, the bytes kept before block_ (the
  // carried bytes, or all of a block too short to hold a tag), and the end
  // of the last read, which the file is known to reach.
  std::int64_t read_from_ = 0;
  std::size_t carried_ = 0;
  std::int64_t read_to_ = 0;
  // The block last handed out forwards, whose last bytes the next call
  // carries on, and the end of the hole that its zeros began, if any.
  std::span<const std::uint8_t> handed_out_;
  std::int64_t hole_end_ = 0;

  // Backwards: the tag positions still to hand out are [begin_, tag_end_).
  std::int64_t tag_end_ = 0;
};

}  // namespace tagrun

#endif  // TAGRUN_BLOCK_READER_H_
