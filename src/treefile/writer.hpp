// Writes a whole tree in the canonical form of the tree file (python/kelvo/TREE_FORMAT.md, "Saved
// trees"): loading the text and saving again gives the same text.
#pragma once

#include "treefile/tree.hpp"

namespace kelvo::treefile {

std::string save_tree(const Tree &tree);

}  // namespace kelvo::treefile
