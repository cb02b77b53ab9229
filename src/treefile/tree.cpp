// The tree of entries: ordering, lookup by numeric or dotted name, numbering.
#include "treefile/tree.hpp"

#include "treefile/allocation.hpp"

#include <algorithm>

namespace kelvo::treefile {

// The returned views point into the caller's text, so that text must outlive them. With
// allow_trailing_dot, "a.b." gives a and b, but only one dot is dropped: "a.." still ends in an
// empty component and fails. A lone "." keeps its dot and fails the same way.
std::optional<std::vector<std::string_view>> split_dotted(std::string_view name,
                                                          bool allow_trailing_dot) {
    allocation_checkpoint();
    if (allow_trailing_dot && name.size() > 1 && name.back() == '.') {
        name.remove_suffix(1);
    }
    std::vector<std::string_view> parts;
    parts.reserve(8);  // deep enough for nearly every name, in one allocation
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        std::string_view part = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The size is tested before the push, so a name with exactly kMaxNameComponents parts
        // passes and one more part fails.
        if (part.empty() || parts.size() == kMaxNameComponents) {
            return std::nullopt;
        }
        parts.push_back(part);
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::unique_ptr<Entry> new_entry() {
    allocation_checkpoint();
    return std::make_unique<Entry>();
}

// The root has no parent and is not counted in size_; the walks up the tree stop at that null
// parent.
Tree::Tree() : root_(new_entry()) { root_->kind_word = kKindNode; }

namespace {

// Copies entry and everything beneath it; the copies point at their own parents.
std::unique_ptr<Entry> clone_entry(const Entry &entry, Entry *parent) {
    auto copy = new_entry();
    copy->number = entry.number;
    copy->name = entry.name;
    copy->parent = parent;
    copy->kind_word = entry.kind_word;
    copy->format = entry.format;
    copy->description = entry.description;
    copy->label = entry.label;
    copy->value = entry.value;
    copy->capacity = entry.capacity;
    copy->handler = entry.handler;
    copy->handler_error = entry.handler_error;
    copy->children_by_name.reserve(entry.children.size());
    for (const auto &[number, child] : entry.children) {
        auto child_copy = clone_entry(*child, copy.get());
        // The index entry is made while child_copy still owns the child, because the move below
        // empties it. The Entry itself does not move, so the raw pointer stays good.
        copy->children_by_name.emplace(child_copy->name, child_copy.get());
        copy->children.emplace_hint(copy->children.end(), number, std::move(child_copy));
    }
    return copy;
}

// The top-level names whose numbers FreeBSD fixes.
constexpr std::pair<std::string_view, int32_t> kFixedTopLevel[] = {
    {"kern", 1}, {"vm", 2},      {"vfs", 3},  {"net", 4},      {"debug", 5},
    {"hw", 6},   {"machdep", 7}, {"user", 8}, {"p1003_1b", 9},
};

std::optional<int32_t> fixed_top_level_number(std::string_view name) {
    for (const auto &[fixed_name, number] : kFixedTopLevel) {
        if (name == fixed_name) {
            return number;
        }
    }
    return std::nullopt;
}

}  // namespace

// Copying the counter makes the clone hand out the same next automatic number as the source would.
Tree Tree::clone() const {
    Tree copy;
    copy.root_ = clone_entry(*root_, nullptr);
    copy.next_auto_ = next_auto_;
    copy.size_ = size_;
    return copy;
}

// Walks down one name index per component. An empty list never leaves the root, which is reported
// as not found, so callers cannot get the root as an entry.
Entry *Tree::find_components(std::span<const std::string_view> components) const {
    Entry *node = root_.get();
    for (std::string_view part : components) {
        auto found = node->children_by_name.find(part);
        if (found == node->children_by_name.end()) {
            return nullptr;
        }
        node = found->second;
    }
    return node == root_.get() ? nullptr : node;
}

Entry *Tree::find_dotted(std::string_view dotted) const {
    auto parts = split_dotted(dotted, false);
    return parts ? find_components(*parts) : nullptr;
}

// Only direct children of the root get fixed numbers: "kern" there gets 1, or an automatic number
// if 1 is taken, while a "kern" deeper down is always numbered automatically. Nothing is reserved
// until attach is called.
std::optional<int32_t> Tree::take_number(const Entry &parent, std::string_view name) {
    if (&parent == root_.get()) {
        auto fixed = fixed_top_level_number(name);
        if (fixed && !parent.children.contains(*fixed)) {
            return fixed;
        }
    }
    return take_auto_number(parent);
}

// One counter serves the whole tree and runs downwards, with kLastAutoNumber still usable. The
// first call gives 0x7fffffff and the next 0x7ffffffe, even under another parent. Candidates
// already used under this parent are skipped for good, and the counter moves even if the caller
// attaches nothing.
std::optional<int32_t> Tree::take_auto_number(const Entry &parent) {
    while (next_auto_ >= kLastAutoNumber) {
        int32_t candidate = next_auto_--;
        if (!parent.children.contains(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Entry &Tree::attach(Entry &parent, std::unique_ptr<Entry> entry) {
    allocation_checkpoint();
    entry->parent = &parent;
    // Taken before the move below, which leaves the unique_ptr empty.
    Entry &placed = *entry;
    auto by_name = parent.children_by_name.emplace(placed.name, &placed).first;
    try {
        parent.children.emplace(placed.number, std::move(entry));
    } catch (...) {
        // Without this the name index would keep a pointer to an entry that children does not own.
        parent.children_by_name.erase(by_name);
        throw;
    }
    ++size_;
    return placed;
}

namespace {
// Counts the entry itself too, so a node with two leaves gives 3.
size_t count_subtree(const Entry &entry) {
    size_t count = 1;
    for (const auto &[number, child] : entry.children) {
        count += count_subtree(*child);
    }
    return count;
}
}  // namespace

// The entry must have a parent, so never pass the root. Counting and the name lookup come first
// because they read the entry, which the last erase frees; the caller's reference dangles
// afterwards. The automatic counter is not turned back.
void Tree::remove(Entry &entry) {
    Entry *parent = entry.parent;
    size_ -= count_subtree(entry);
    parent->children_by_name.erase(entry.name);
    parent->children.erase(entry.number);  // frees entry and its subtree
}

// The first walk up finds the depth, the second fills the components from the back, since the walk
// meets the leaf first. For number 5 under number 1, length is 2, then components[1] = 5 and
// components[0] = 1. The root gives length 0.
NumericName Tree::numeric_name(const Entry &entry) {
    NumericName name;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) {
        ++name.length;
    }
    size_t at = name.length;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) {
        name.components[--at] = e->number;
    }
    return name;
}

// The chain is collected leaf first and read in reverse. The root gives an empty string.
std::string Tree::dotted_name(const Entry &entry) {
    allocation_checkpoint();
    std::vector<const Entry *> chain;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) {
        chain.push_back(e);
    }
    std::string dotted;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!dotted.empty()) {
            dotted += '.';
        }
        dotted += (*it)->name;
    }
    return dotted;
}

}  // namespace kelvo::treefile
