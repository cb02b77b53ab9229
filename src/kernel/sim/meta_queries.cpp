// Meta queries: name, next, next-no-skip, name to number, format, description, label.
#include "operations.hpp"
#include "treefile/allocation.hpp"

namespace kelvo::sim {
namespace {

constexpr size_t kMaxName2oidBytes = 1024;

int deliver_name(const NumericName &name, Request &req) {
    return req.deliver(name.components, name.length * sizeof(int));
}

int query_name(const Tree &tree, std::span<const int> name, Request &req) {
    allocation_checkpoint();
    std::string text;
    const Entry *node = &tree.root();
    for (int component : name) {
        if (!text.empty()) {
            text += '.';
        }
        const Entry *child = nullptr;
        if (node != nullptr) {
            auto found = node->children.find(component);
            if (found != node->children.end()) {
                child = found->second.get();
            }
        }
        // Components the tree does not know come back as numbers, and so does all that
        // follows a leaf or a handler node.
        text += child != nullptr ? child->name : std::to_string(component);
        node = child != nullptr && child->is_plain_node() ? child : nullptr;
    }
    return req.deliver(text.c_str(), text.size() + 1);
}

// What the walk does with one entry, given the rest of the name it continues from.
enum class Step { siblings, children, found };

Step next_step(const Entry &entry, std::span<const int> name, bool honor_skip) {
    if (entry.has_flag(kFlagDormant)) {
        return Step::siblings;
    }
    if (honor_skip && entry.has_flag(kFlagSkip)) {
        return Step::siblings;
    }
    if (name.empty() || entry.number > name[0]) {
        // Past the name: the answer, unless the walk descends into plain nodes.
        return honor_skip && entry.is_plain_node() ? Step::children : Step::found;
    }
    if (entry.number < name[0]) {
        return Step::siblings;
    }
    // The name goes through this entry: only a plain node has anything after it inside.
    return entry.is_plain_node() ? Step::children : Step::siblings;
}

// The kernel's walk: the children of node from where name would sort. A plain node that
// comes after the name is searched with the components left over from the name, as if
// they applied to it; once a node yields nothing, the name no longer applies at all.
bool find_next(const Entry &node, std::span<const int> name, bool honor_skip, NumericName &found,
               size_t depth) {
    auto it = name.empty() ? node.children.begin() : node.children.lower_bound(name[0]);
    for (; it != node.children.end(); ++it) {
        const Entry &entry = *it->second;
        Step step = next_step(entry, name, honor_skip);
        if (step == Step::siblings) {
            continue;
        }
        found.components[depth] = entry.number;
        if (step == Step::found) {
            found.length = static_cast<unsigned int>(depth + 1);
            return true;
        }
        bool room = depth + 1 < kMaxNameComponents;
        if (room &&
            find_next(entry, name.empty() ? name : name.subspan(1), honor_skip, found, depth + 1)) {
            return true;
        }
        name = {};
    }
    return false;
}

int query_next(const Tree &tree, std::span<const int> name, bool honor_skip, Request &req) {
    NumericName found;
    if (!find_next(tree.root(), name, honor_skip, found, 0)) {
        return ENOENT;
    }
    return deliver_name(found, req);
}

// Resolves names only: dormant entries resolve too, as the kernel does.
int query_name2oid(const Tree &tree, Request &req) {
    if (req.newp == nullptr || req.newlen == 0) {
        return ENOENT;
    }
    if (req.newlen >= kMaxName2oidBytes) {
        return ENAMETOOLONG;
    }
    std::string_view text(reinterpret_cast<const char *>(req.newp), req.newlen);
    text = text.substr(0, text.find('\0'));
    auto parts = treefile::split_dotted(text, true);
    if (!parts) {
        return ENOENT;
    }
    const Entry *entry = tree.find_components(*parts);
    if (entry == nullptr) {
        return ENOENT;
    }
    return deliver_name(Tree::numeric_name(*entry), req);
}

// Format, description and label answer for the entry the name leads to; a handler
// node answers for itself whatever arguments follow it.
const Entry *find_described(const Tree &tree, std::span<const int> name, int &error) {
    Lookup found = lookup(tree, name);
    error = found.error;
    return found.entry;
}

int query_format(const Tree &tree, std::span<const int> name, Request &req) {
    int error = 0;
    const Entry *entry = find_described(tree, name, error);
    if (entry == nullptr) {
        return error;
    }
    allocation_checkpoint();
    Bytes out(sizeof(uint32_t) + entry->format.size() + 1, 0);
    std::memcpy(out.data(), &entry->kind_word, sizeof(uint32_t));
    std::memcpy(out.data() + sizeof(uint32_t), entry->format.data(), entry->format.size());
    return req.deliver(out.data(), out.size());
}

int deliver_text(const std::optional<std::string> &text, Request &req) {
    if (!text) {
        return ENOENT;
    }
    return req.deliver(text->c_str(), text->size() + 1);
}

int query_description(const Tree &tree, std::span<const int> name, Request &req) {
    int error = 0;
    const Entry *entry = find_described(tree, name, error);
    return entry == nullptr ? error : deliver_text(entry->description, req);
}

int query_label(const Tree &tree, std::span<const int> name, Request &req) {
    int error = 0;
    const Entry *entry = find_described(tree, name, error);
    return entry == nullptr ? error : deliver_text(entry->label, req);
}

}  // namespace

std::optional<int> meta_query_op(int query) {
    switch (static_cast<MetaQuery>(query)) {
        case MetaQuery::name: return KELVO_SIM_OP_NAME;
        case MetaQuery::next: return KELVO_SIM_OP_NEXT;
        case MetaQuery::next_no_skip: return KELVO_SIM_OP_NEXTNOSKIP;
        case MetaQuery::name_to_number: return KELVO_SIM_OP_NAME2OID;
        case MetaQuery::format: return KELVO_SIM_OP_FORMAT;
        case MetaQuery::description: return KELVO_SIM_OP_DESCRIPTION;
        case MetaQuery::label: return KELVO_SIM_OP_LABEL;
    }
    return std::nullopt;
}

int run_meta_query(Simulator &sim, int query, std::span<const int> name, Request &req) {
    if (!meta_query_op(query)) {
        return ENOENT;
    }
    const auto meta_query = static_cast<MetaQuery>(query);
    if (meta_query == MetaQuery::name_to_number) {
        return name.empty() ? query_name2oid(sim.tree, req) : ENOTDIR;
    }
    if (req.is_write()) {
        return EPERM;  // the other meta queries are read-only
    }
    switch (meta_query) {
        case MetaQuery::name: return query_name(sim.tree, name, req);
        case MetaQuery::next: return query_next(sim.tree, name, true, req);
        case MetaQuery::next_no_skip: return query_next(sim.tree, name, false, req);
        case MetaQuery::format: return query_format(sim.tree, name, req);
        case MetaQuery::label: return query_label(sim.tree, name, req);
        default: return query_description(sim.tree, name, req);
    }
}

}  // namespace kelvo::sim
