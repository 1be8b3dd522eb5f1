// FILE_BLOCK_SIZE: the bytes taken per read when a whole file is streamed
// through (a digest, a signature check, a patch's encoding or decoding).
// Large enough that a big file costs few system calls, small enough to
// sit on any thread's heap once per stream.
#pragma once

#include <cstddef>

constexpr size_t FILE_BLOCK_SIZE = 256 * 1024;
