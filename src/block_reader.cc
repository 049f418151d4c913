#include "block_reader.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "file_access.h"

namespace tagrun {

BlockReader::BlockReader(env::NativeHandle file, std::span<std::byte> buffer,
                         std::size_t block_size, env::DataCall data_call, env::ReadCall read_call)
    : file_(file),
      block_size_(block_size),
      data_call_(data_call),
      read_call_(read_call),
      // The carry fits in the first kAlign bytes.
      block_(reinterpret_cast<std::uint8_t*>(buffer.data()) + kAlign) {
  assert(buffer.size() >= buffer_size(block_size));
  assert(block_size > 0);
  assert(block_size <= UINT32_MAX - kCarry);
  assert(reinterpret_cast<std::uintptr_t>(buffer.data()) % kAlign == 0);
}

void BlockReader::start(std::int64_t begin, std::int64_t end, FirstRead first_read, bool forward) {
  assert(0 <= begin);
  forward_ = forward;
  begin_ = begin;
  end_ = end;
  read_size_ =
      first_read == FirstRead::kSmall ? std::min(kSmallFirstRead, block_size_) : block_size_;
  read_size_after_hole_ = std::min(read_size_, kFirstReadAfterHole);
  const auto block = static_cast<std::int64_t>(block_size_);
  first_read_end_ = forward && first_read == FirstRead::kWholeBlock && begin % block != 0
                        ? begin - begin % block + block
                        : 0;
  read_from_ = begin;
  carried_ = 0;
  read_to_ = begin;
  handed_out_ = {};
  hole_end_ = begin;
  tag_end_ = end - static_cast<std::int64_t>(kCarry);
}

Status BlockReader::next(Block& block) {
  return forward_ ? next_forward(block) : next_backward(block);
}

Status BlockReader::next_forward(Block& block) {
  if (!handed_out_.empty()) {
    if (read_from_ < hole_end_) {
      // The carried bytes would be the hole's zeros, which hold no tag.
      skip_hole_to(hole_end_);
    } else {
      std::memmove(block_ - kCarry, handed_out_.data() + handed_out_.size() - kCarry, kCarry);
      carried_ = kCarry;
    }
    handed_out_ = {};
  }
  while (read_from_ < end_) {
    const std::int64_t data = next_data(read_from_, end_);
    if (data > read_from_ && carried_ == 0) {
      skip_hole_to(data);
      continue;
    }
    std::size_t got = 0;
    if (data == read_from_) {
      const std::int64_t read_end = read_from_ < first_read_end_ ? first_read_end_ : end_;
      got = static_cast<std::size_t>(std::min<std::int64_t>(std::min(read_end, end_) - read_from_,
                                                            static_cast<std::int64_t>(read_size_)));
      if (Status read = read_exactly(std::span(block_, got), read_from_); !read.is_ok()) {
        return read;
      }
      read_to_ = read_from_ + static_cast<std::int64_t>(got);
      read_size_ = std::min(read_size_ * 2, block_size_);
    } else {
      // [read_from_, data) is a hole: the carried tags' value bytes that
      // lie in it are its zeros.
      got = static_cast<std::size_t>(
          std::min<std::int64_t>(data - read_from_, static_cast<std::int64_t>(kCarry)));
      std::memset(block_, 0, got);
    }
    const std::span<const std::uint8_t> bytes(block_ - carried_, carried_ + got);
    const std::int64_t base = read_from_ - static_cast<std::int64_t>(carried_);
    read_from_ += static_cast<std::int64_t>(got);
    if (bytes.size() < TAGGED_VALUE_SIZE) {
      // No tag fits yet: keep every byte and read on (reads may be tiny).
      std::memmove(block_ - bytes.size(), bytes.data(), bytes.size());
      carried_ = bytes.size();
      continue;
    }
    handed_out_ = bytes;
    hole_end_ = data;
    block = {base, bytes, bytes.size() - kCarry};
    return Status::ok();
  }
  block = {};
  return read_to_ < end_ ? check_reaches(end_) : Status::ok();
}

void BlockReader::skip_hole_to(std::int64_t data) {
  carried_ = 0;
  read_from_ = data;
  read_size_ = read_size_after_hole_;
}

Status BlockReader::next_backward(Block& block) {
  const std::int64_t last_tag_end = end_ - static_cast<std::int64_t>(kCarry);
  while (tag_end_ > begin_) {
    const std::int64_t chunk_begin =
        std::max<std::int64_t>(begin_, tag_end_ - static_cast<std::int64_t>(read_size_));
    const std::int64_t data = next_data(chunk_begin, tag_end_);
    if (data == tag_end_) {
      // No tag position of [chunk_begin, tag_end_) lies in data. At the
      // range's end, no read shows that the file still reaches it.
      if (tag_end_ == last_tag_end) {
        if (Status reaches = check_reaches(end_); !reaches.is_ok()) {
          return reaches;
        }
      }
      tag_end_ = end_of_data_before(begin_, chunk_begin);
      read_size_ = read_size_after_hole_;
      continue;
    }
    // A leading hole of the chunk is not read; the value bytes of its last
    // tag position are, and read as zeros where they lie in a hole.
    const auto tag_end = static_cast<std::size_t>(tag_end_ - data);
    const std::span<std::uint8_t> bytes(block_, tag_end + kCarry);
    if (Status read = read_exactly(bytes, data); !read.is_ok()) {
      return read;
    }
    block = {data, bytes, tag_end};
    tag_end_ = chunk_begin;
    read_size_ = std::min(read_size_ * 2, block_size_);
    return Status::ok();
  }
  block = {};
  // A range too short for a tag position read nothing, in data or hole:
  // it ends, as every range does, where the file still reaches its end.
  if (tag_end_ == last_tag_end && end_ > begin_) {
    tag_end_ = begin_;
    return check_reaches(end_);
  }
  return Status::ok();
}

Status BlockReader::read_exactly(std::span<std::uint8_t> bytes, std::int64_t offset) {
  const Transfer read = read_at(file_, std::as_writable_bytes(bytes), offset, read_call_);
  bytes_read_ += static_cast<std::int64_t>(read.bytes);
  if (shared_total_ != nullptr) {
    // Only a count: what it orders nothing else depends on.
    shared_total_->fetch_add(static_cast<std::int64_t>(read.bytes), std::memory_order_relaxed);
  }
  if (read.error != 0) {
    return Status::read_error(read.error);
  }
  if (read.bytes < bytes.size()) {
    return Status::file_changed();
  }
  return Status::ok();
}

Status BlockReader::check_reaches(std::int64_t end) {
  std::array<std::uint8_t, 1> last_byte;
  return read_exactly(last_byte, end - 1);
}

std::int64_t BlockReader::next_data(std::int64_t offset, std::int64_t end) {
  if (!holes_known_ || offset >= end) {
    return offset;
  }
  const env::DataQuery query = data_call_(file_, offset, end);
  switch (query.answer) {
    case env::DataQuery::Answer::kData:
      // Clamped, so that an answer from a file changing meanwhile can
      // neither move a range backwards nor past its end.
      return std::clamp<std::int64_t>(query.data_offset, offset, end);
    case env::DataQuery::Answer::kNoData:
      // A file now shorter than end reads as its hole here; check_reaches
      // notices it.
      return end;
    case env::DataQuery::Answer::kUnknown:
      break;
  }
  // Reading everything is always right, and a real read error shows up in
  // the reads.
  holes_known_ = false;
  return offset;
}

std::int64_t BlockReader::end_of_data_before(std::int64_t begin, std::int64_t before) {
  // [hole_from, before) holds no data; widen it until data shows below.
  std::int64_t hole_from = before;
  auto step = static_cast<std::int64_t>(block_size_);
  std::int64_t data = before;
  while (true) {
    if (hole_from == begin) {
      return begin;
    }
    const std::int64_t from = hole_from - std::min(step, hole_from - begin);
    data = next_data(from, hole_from);
    if (data < hole_from) {
      break;
    }
    hole_from = from;
    step = std::min(step, std::int64_t{1} << 61) * 2;
  }
  // data is a data byte below hole_from: bisect for the last one.
  std::int64_t no_data_from = hole_from;
  while (no_data_from - data > 1) {
    const std::int64_t middle = data + (no_data_from - data) / 2;
    const std::int64_t found = next_data(middle, no_data_from);
    if (found < no_data_from) {
      data = found;
    } else {
      no_data_from = middle;
    }
  }
  return data + 1;
}

}  // namespace tagrun
