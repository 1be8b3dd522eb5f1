// FILE_BLOCK_SIZE: the bytes taken per read when a whole file is streamed
// through (a digest, a signature check, a patch's encoding or decoding).
// Large enough that a big file costs few system calls, small enough to
// sit on any thread's heap once per stream. ReadBlock: one such read,
// repeated when a signal interrupts it. Any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarnfold
{

constexpr size_t FILE_BLOCK_SIZE = 256 * 1024;

// Reads up to size bytes from fd; the count, 0 at the end, -1 on an error.
inline ssize_t ReadBlock(int fd, void* buffer, size_t size)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

} // namespace tarnfold
