// Meta queries: name, next, next-no-skip, name to number, format, description.
#include "operations.hpp"

namespace kelvo::sim {
namespace {

constexpr size_t max_name2oid_bytes = 1024;

int query_name(const Tree &tree, std::span<const int> name, Request &req) {
    std::string text;
    const Entry *node = &tree.root();
    for (int component : name) {
        if (!text.empty()) text += '.';
        const Entry *child = nullptr;
        if (node != nullptr) {
            auto found = node->children.find(component);
            if (found != node->children.end()) child = found->second.get();
        }
        // Components the tree does not know come back as numbers.
        text += child != nullptr ? child->name : std::to_string(component);
        node = child;
    }
    return req.deliver(text.c_str(), text.size() + 1);
}

// The next query returns leaves and handler nodes and passes over skip subtrees; the
// no-skip variant returns every entry. Neither returns dormant entries.
bool next_returns(const Entry &entry, bool skipping) {
    return !skipping || !entry.is_plain_node();
}

bool hidden(const Entry &entry, bool skipping) {
    return entry.has_flag(flag_dormant) || (skipping && entry.has_flag(flag_skip));
}

// The outermost hidden entry among entry and its ancestors: a walk that starts inside
// a skip subtree or a dormant node leaves it whole.
const Entry *outermost_hidden(const Entry &entry, bool skipping) {
    const Entry *found = nullptr;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent)
        if (hidden(*e, skipping)) found = e;
    return found;
}

int query_next(const Tree &tree, std::span<const int> name, bool skipping, Request &req) {
    Entry *candidate = tree.first_after(name);
    while (candidate != nullptr) {
        if (const Entry *cover = outermost_hidden(*candidate, skipping)) {
            candidate = Tree::after_subtree(*cover);
        } else if (next_returns(*candidate, skipping)) {
            break;
        } else {
            Entry *child = Tree::first_child(*candidate);
            candidate = child != nullptr ? child : Tree::after_subtree(*candidate);
        }
    }
    if (candidate == nullptr) return ENOENT;
    std::vector<int> found = Tree::numeric_name(*candidate);
    return req.deliver(found.data(), found.size() * sizeof(int));
}

int query_name2oid(const Tree &tree, Request &req) {
    if (req.newp == nullptr || req.newlen == 0) return ENOENT;
    if (req.newlen >= max_name2oid_bytes) return ENAMETOOLONG;
    std::string_view text(reinterpret_cast<const char *>(req.newp), req.newlen);
    text = text.substr(0, text.find('\0'));
    auto parts = split_dotted(text, true);
    if (!parts) return ENOENT;
    const Entry *entry = tree.find_components(*parts);
    for (const Entry *e = entry; e != nullptr; e = e->parent)
        if (e->has_flag(flag_dormant)) return ENOENT;
    if (entry == nullptr) return ENOENT;
    std::vector<int> found = Tree::numeric_name(*entry);
    return req.deliver(found.data(), found.size() * sizeof(int));
}

// Format and description answer for the entry itself, not for handler arguments.
const Entry *find_described(const Tree &tree, std::span<const int> name, int &error) {
    Lookup found = tree.lookup(name);
    error = found.error;
    if (error == 0 && !found.handler_args.empty()) error = ENOTDIR;
    return error == 0 ? found.entry : nullptr;
}

int query_format(const Tree &tree, std::span<const int> name, Request &req) {
    int error = 0;
    const Entry *entry = find_described(tree, name, error);
    if (entry == nullptr) return error;
    Bytes out(sizeof(uint32_t) + entry->format.size() + 1, 0);
    std::memcpy(out.data(), &entry->kind_word, sizeof(uint32_t));
    std::memcpy(out.data() + sizeof(uint32_t), entry->format.data(), entry->format.size());
    return req.deliver(out.data(), out.size());
}

int query_description(const Tree &tree, std::span<const int> name, Request &req) {
    int error = 0;
    const Entry *entry = find_described(tree, name, error);
    if (entry == nullptr) return error;
    if (!entry->description) return ENOENT;
    return req.deliver(entry->description->c_str(), entry->description->size() + 1);
}

}  // namespace

std::optional<int> meta_query_op(int query) {
    switch (query) {
    case meta_name: return KELVO_SIM_OP_NAME;
    case meta_next: return KELVO_SIM_OP_NEXT;
    case meta_next_noskip: return KELVO_SIM_OP_NEXTNOSKIP;
    case meta_name2oid: return KELVO_SIM_OP_NAME2OID;
    case meta_format: return KELVO_SIM_OP_FORMAT;
    case meta_description: return KELVO_SIM_OP_DESCRIPTION;
    default: return std::nullopt;
    }
}

int run_meta_query(Simulator &sim, int query, std::span<const int> name, Request &req) {
    if (!meta_query_op(query)) return ENOENT;
    if (query == meta_name2oid) return name.empty() ? query_name2oid(sim.tree, req) : ENOTDIR;
    if (req.is_write()) return EPERM;  // the other meta queries are read-only
    switch (query) {
    case meta_name: return query_name(sim.tree, name, req);
    case meta_next: return query_next(sim.tree, name, true, req);
    case meta_next_noskip: return query_next(sim.tree, name, false, req);
    case meta_format: return query_format(sim.tree, name, req);
    default: return query_description(sim.tree, name, req);
    }
}

}  // namespace kelvo::sim
