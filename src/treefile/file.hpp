// Reading a tree file from a path, bounded: a path may name a directory, /dev/zero or
// a FIFO fed without end.
#pragma once

#include "treefile/parser.hpp"

namespace kelvo::treefile {

// The most bytes of a tree file read from a path; python/kelvo/_reading.py holds the
// same bound for the files the package reads.
inline constexpr size_t kMaxTreeFileBytes = size_t{64} << 20;

// The bytes of the file at `path`; nullopt and the reason (the system's text for the
// error, or that the file is larger than kMaxTreeFileBytes) when it cannot be read
// whole. A directory cannot be read. A wait for the file's data that a signal breaks
// off asks `interrupted` whether to stop. Allocation failures propagate as
// std::bad_alloc.
std::optional<std::string> read_tree_file(const char *path, ReadFailure &failure,
                                          InterruptCheck interrupted = nullptr);

}  // namespace kelvo::treefile
