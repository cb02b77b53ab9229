// The text of default_tree.txt, compiled in by the build.
#pragma once

#include <cstddef>

namespace kelvo::sim {
extern const char default_tree_text[];
extern const size_t default_tree_size;
}  // namespace kelvo::sim
