// Reading a whole kernel value or meta answer whose size is not known in advance.
#pragma once

#include <cstddef>

#include "buffer.hpp"

namespace kelvo {

// Sizes the buffer with a size query, then fetches; when the value turns out larger
// than the buffer (ENOMEM, or errno 0), asks the size again and grows to at least the
// larger of that size and twice the buffer, a bounded number of times. The buffer
// always has one byte more than was offered to the kernel, for a terminating NUL.
//
// Returns 0 with `len` the bytes delivered, or the errno of the failure (ENOMEM when
// growing gave up or the allocator failed). EISDIR from the size query is returned
// at once. Touches no Python object, so it may run without the interpreter lock.
int read_whole(const int *name, unsigned int namelen, MallocBuffer &buffer, size_t &len);

}  // namespace kelvo
