// The text of default_tree.txt, compiled in by the build.
#pragma once

#include <cstddef>

namespace kelvo::sim {
extern const char kDefaultTreeText[];
extern const size_t kDefaultTreeSize;
}  // namespace kelvo::sim
