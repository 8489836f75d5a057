// A checkpoint's key as bytes, and read back never past their end.
#ifndef VOSTREL_FULLSTATS_CHECKPOINT_KEY_H
#define VOSTREL_FULLSTATS_CHECKPOINT_KEY_H

#include "checkpoint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel_impl {

// 64 bits, big-endian: appended, and read at `at` (which the caller has checked lies within).
void put_length(std::vector<unsigned char> &out, std::uint64_t n);
std::uint64_t length_at(const std::vector<unsigned char> &in, std::size_t at);

std::vector<unsigned char> key_bytes(const CheckpointKey &key);
// The key read back from in[at, end); false for one of another form.
bool key_from(const std::vector<unsigned char> &in, std::size_t at, std::size_t end, CheckpointKey &key);

} // namespace vostrel_impl

#endif
