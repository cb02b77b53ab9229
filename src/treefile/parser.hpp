// Reads the tree file format described in python/kelvo/TREE_FORMAT.md.
#pragma once

#include "treefile/tree.hpp"

namespace kelvo::treefile {

// The tree that text describes; nullopt and a message naming the line on error.
// Allocation failures propagate as std::bad_alloc.
std::optional<Tree> parse_tree(std::string_view text, std::string &error);

// Stores an integer into width bytes, little-endian two's complement, if it fits the
// signed or the unsigned range of that width.
bool pack_integer(bool negative, uint64_t magnitude, size_t width, Bytes &out);

}  // namespace kelvo::treefile
