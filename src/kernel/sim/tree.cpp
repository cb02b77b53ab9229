// The tree of entries: ordering, lookup by numeric or dotted name, pre-order steps.
#include "tree.hpp"

#include <algorithm>
#include <cerrno>

namespace kelvo::sim {

// The returned views point into `name`, so its text must outlive them. An empty part fails the
// whole split: "", ".a" and "a..b" give nullopt. With allow_trailing_dot one dot is dropped, so
// "a." reads as "a" but "a.." still fails.
std::optional<std::vector<std::string_view>> split_dotted(std::string_view name,
                                                          bool allow_trailing_dot) {
    if (allow_trailing_dot && name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        std::string_view part = name.substr(start, dot == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : dot - start);
        // Tested before the push, so exactly max_name_components parts pass and one more is
        // refused.
        if (part.empty() || parts.size() == max_name_components) return std::nullopt;
        parts.push_back(part);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

Tree::Tree() : root_(std::make_unique<Entry>()) { root_->kind_word = kind_node; }

namespace {

// Copies entry and everything beneath it; the copies point at their own parents.
std::unique_ptr<Entry> clone_entry(const Entry &entry, Entry *parent) {
    // children owns the entries, while children_by_name holds bare pointers to the same ones. The
    // index must therefore be rebuilt from the copies, or it would point into the source tree.
    auto copy = std::make_unique<Entry>();
    copy->number = entry.number;
    copy->name = entry.name;
    copy->parent = parent;
    copy->kind_word = entry.kind_word;
    copy->format = entry.format;
    copy->description = entry.description;
    copy->value = entry.value;
    copy->capacity = entry.capacity;
    copy->handler = entry.handler;
    copy->overreport = entry.overreport;
    copy->grow_pending = entry.grow_pending;
    copy->children_by_name.reserve(entry.children.size());
    for (const auto &[number, child] : entry.children) {
        auto child_copy = clone_entry(*child, copy.get());
        // Indexed before the next line moves child_copy away and leaves it null.
        copy->children_by_name.emplace(child_copy->name, child_copy.get());
        // The source is walked in ascending number order, so each copy belongs at the end and the
        // hint spares a search.
        copy->children.emplace_hint(copy->children.end(), number, std::move(child_copy));
    }
    return copy;
}

}  // namespace

Tree Tree::clone() const {
    Tree copy;
    copy.root_ = clone_entry(*root_, nullptr);
    copy.next_auto_ = next_auto_;
    copy.size_ = size_;
    return copy;
}

// A node with a handler ends the walk early and takes the unmatched numbers as its rest: if 1.2 is
// such a node, {1, 2, 7, 8} gives that entry with {7, 8}.
Lookup Tree::lookup(std::span<const int> name) const {
    if (name.empty()) return {nullptr, ENOENT, {}};
    const Entry *node = root_.get();
    for (size_t i = 0; i < name.size(); ++i) {
        auto found = node->children.find(name[i]);
        if (found == node->children.end()) return {nullptr, ENOENT, {}};
        Entry *entry = found->second.get();
        // Stopping here hides everything beneath a dormant entry too.
        if (entry->has_flag(flag_dormant)) return {nullptr, ENOENT, {}};
        bool last = i + 1 == name.size();
        if (entry->is_node() && entry->handler != Handler::none)
            return {entry, 0, name.subspan(i + 1)};
        if (last) return {entry, 0, {}};
        if (!entry->is_node()) return {nullptr, ENOTDIR, {}};
        node = entry;
    }
    return {nullptr, ENOENT, {}};
}

// Unlike lookup(), this finds dormant entries and walks through handler nodes. No components gives
// null, never the root.
Entry *Tree::find_components(std::span<const std::string_view> components) const {
    Entry *node = root_.get();
    for (std::string_view part : components) {
        auto found = node->children_by_name.find(std::string(part));
        if (found == node->children_by_name.end()) return nullptr;
        node = found->second;
    }
    return node == root_.get() ? nullptr : node;
}

Entry *Tree::find_dotted(std::string_view dotted) const {
    auto parts = split_dotted(dotted, false);
    return parts ? find_components(*parts) : nullptr;
}

// The counter runs downwards and is shared by all parents. With next_auto_ at 10 and a child 10
// present, 10 is skipped, 9 is returned and 8 is tried next time, whichever parent asks.
std::optional<int32_t> Tree::take_auto_number(const Entry &parent) {
    while (next_auto_ >= last_auto_number) {
        int32_t candidate = next_auto_--;
        if (!parent.children.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

// Neither the number nor the name may already be taken under `parent`, because emplace keeps an
// existing key and drops the newcomer.
Entry &Tree::attach(Entry &parent, std::unique_ptr<Entry> entry) {
    entry->parent = &parent;
    Entry &placed = *entry;
    parent.children_by_name.emplace(placed.name, &placed);
    parent.children.emplace(placed.number, std::move(entry));
    ++size_;
    return placed;
}

namespace {
size_t count_subtree(const Entry &entry) {
    size_t count = 1;
    for (const auto &[number, child] : entry.children) count += count_subtree(*child);
    return count;
}
}  // namespace

// Not for the root, which has no parent. The count and the name lookup need the entry alive, so
// the owning map is erased last; references into the subtree dangle afterwards.
void Tree::remove(Entry &entry) {
    Entry *parent = entry.parent;
    size_ -= count_subtree(entry);
    parent->children_by_name.erase(entry.name);
    parent->children.erase(entry.number);  // frees entry and its subtree
}

// The climb stops at the root, which adds no number, so the root itself gives an empty name.
std::vector<int> Tree::numeric_name(const Entry &entry) {
    std::vector<int> name;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) name.push_back(e->number);
    std::reverse(name.begin(), name.end());
    return name;
}

std::string Tree::dotted_name(const Entry &entry) {
    std::vector<const Entry *> chain;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) chain.push_back(e);
    std::string dotted;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!dotted.empty()) dotted += '.';
        dotted += (*it)->name;
    }
    return dotted;
}

Entry *Tree::first_child(const Entry &entry) {
    return entry.children.empty() ? nullptr : entry.children.begin()->second.get();
}

// Climbs until some level has a higher-numbered sibling. With entries 1, 1.2 and 3, the step from
// 1.2 finds none beside it, climbs to 1 and returns 3.
Entry *Tree::after_subtree(const Entry &entry) {
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) {
        auto sibling = e->parent->children.upper_bound(e->number);
        if (sibling != e->parent->children.end()) return sibling->second.get();
    }
    return nullptr;
}

// `name` need not exist. With entries 1, 1.2, 1.5 and 4: {1} gives 1.2, {1, 3} gives 1.5, {1, 9}
// gives 4 and {9} gives null. An empty name gives the first entry.
Entry *Tree::first_after(std::span<const int> name) const {
    const Entry *node = root_.get();
    for (size_t i = 0; i < name.size(); ++i) {
        auto at = node->children.lower_bound(name[i]);
        if (at == node->children.end())  // sorts after all of node's children
            return node == root_.get() ? nullptr : after_subtree(*node);
        // A higher number at this level already sorts after `name`, whatever numbers remain, and
        // an entry precedes its own children.
        if (at->first != name[i]) return at->second.get();
        node = at->second.get();
    }
    // name is an existing entry: what follows it in pre-order
    if (node == root_.get()) return first_child(*node);
    if (Entry *child = first_child(*node)) return child;
    return after_subtree(*node);
}

}  // namespace kelvo::sim
