// Where a numeric name leads in the simulated tree.
#include "operations.hpp"

namespace kelvo::sim {

Lookup lookup(const Tree &tree, std::span<const int> name) {
    const Entry *node = &tree.root();
    for (size_t i = 0; i < name.size(); ++i) {
        auto found = node->children.find(name[i]);
        if (found == node->children.end()) {
            return {nullptr, ENOENT, {}};
        }
        Entry *entry = found->second.get();
        bool last = i + 1 == name.size();
        if (entry->is_node()) {
            // With a handler node as the second of four components, i is 1 and the last two become
            // its arguments. Dormancy is not checked for nodes, only for leaves.
            if (last || entry->handler != Handler::none) {
                return {entry, 0, name.subspan(i + 1)};
            }
            node = entry;
        } else if (!last) {
            // Tested before dormancy, so a name running past a dormant leaf gives ENOTDIR, while
            // one ending there gives ENOENT.
            return {nullptr, ENOTDIR, {}};
        } else if (entry->has_flag(kFlagDormant)) {
            return {nullptr, ENOENT, {}};
        } else {
            return {entry, 0, {}};
        }
    }
    return {nullptr, ENOENT, {}};  // an empty name
}

}  // namespace kelvo::sim
