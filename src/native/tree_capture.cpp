#include "native/tree_capture.hpp"

#include "treefile/writer.hpp"

#include <algorithm>
#include <cerrno>

namespace kelvo::native {

namespace {

constexpr size_t kProgressEvery = 1024;

// Whether the nodes from the root down to `parent` are named as all but the last of
// `parts`.
bool continues_parent(const treefile::Entry &parent, const std::vector<std::string_view> &parts) {
    const treefile::Entry *node = &parent;
    for (size_t i = parts.size() - 1; i-- > 0;) {
        if (node->parent == nullptr || node->name != parts[i]) {
            return false;
        }
        node = node->parent;
    }
    return node->parent == nullptr;
}

// A read that failed with `error` becomes an entry whose reads fail the same way.
void record_failure(treefile::Entry &entry, int error) {
    entry.handler = treefile::Handler::fails;
    entry.handler_error = error != 0 ? error : EIO;
    entry.value.clear();
}

}  // namespace

KernelStatus TreeCapture::add_everything() { return walk_beneath(NumericName{}); }

KernelStatus TreeCapture::add_named(const char *name) {
    NumericName root;
    const KernelStatus resolved = resolve_name(name, root);
    const bool unknown = resolved.failed_with(ENOENT) || resolved.failed_with(ENAMETOOLONG) ||
                         (resolved.ok() && (root.length == 0 || root.components[0] == 0));
    if (unknown) {
        problem(name, "unknown oid");
        return KernelStatus::success();
    }
    if (resolved.failed()) {
        return resolved;
    }
    // The nodes above it first: a saved tree names every parent before its children.
    for (unsigned int length = 1; length <= root.length; ++length) {
        if (const KernelStatus added = add_entry(root.prefix(length)); added.failed()) {
            return added;
        }
    }
    const treefile::Entry *entry = find(root);
    if (entry == nullptr || !entry->is_plain_node()) {
        return KernelStatus::success();  // a leaf, a handler node, or left out
    }
    return walk_beneath(root);
}

std::string TreeCapture::text() const { return treefile::save_tree(tree_); }

KernelStatus TreeCapture::walk_beneath(const NumericName &root) {
    NumericName position = root;
    for (;;) {
        NumericName entry;
        const KernelStatus stepped = next_entry(MetaQuery::next_no_skip, position, entry);
        if (stepped.failed_with(ENOENT) || (stepped.ok() && entry.length == 0)) {
            return KernelStatus::success();  // past the last entry
        }
        if (stepped.failed()) {
            return stepped;
        }
        if (!entry.starts_with(root)) {
            return KernelStatus::success();
        }
        if (const KernelStatus added = add_entry(entry); added.failed()) {
            return added;
        }
        position = entry;
    }
}

KernelStatus TreeCapture::add_entry(const NumericName &mib) {
    if (mib.components[0] == 0) {
        return KernelStatus::success();  // {0, ...}: the kernel's queries, not its state
    }
    treefile::Entry *parent = mib.length == 1 ? &tree_.root() : find(mib.prefix(mib.length - 1));
    const int32_t number = mib.components[mib.length - 1];
    if (parent != nullptr && parent->children.contains(number)) {
        return KernelStatus::success();  // captured already, under another name given
    }
    std::string name;
    if (const KernelStatus named = read_text(MetaQuery::name, mib, name); named.failed()) {
        return named;
    }
    // No components when one is empty: a tree file could not name the entry.
    const auto parts =
        treefile::split_dotted(name, false).value_or(std::vector<std::string_view>{});
    if (parts.size() != mib.length) {
        problem(name, "its name does not have one component per number");
        return KernelStatus::success();
    }
    if (parent == nullptr || !parent->is_plain_node() || !continues_parent(*parent, parts)) {
        problem(name, "the node above it is not in the capture");
        return KernelStatus::success();
    }
    if (parent->children_by_name.contains(parts.back())) {
        problem(name, "another entry has the same name");
        return KernelStatus::success();
    }
    auto entry = treefile::new_entry();
    entry->number = number;
    entry->name = parts.back();
    bool keep = true;
    if (const KernelStatus read = read_into(mib, *entry, name, keep); read.failed()) {
        return read;
    }
    if (!keep) {
        return KernelStatus::success();
    }
    tree_.attach(*parent, std::move(entry));
    return counted();
}

KernelStatus TreeCapture::read_into(const NumericName &mib, treefile::Entry &entry,
                                    const std::string &name, bool &keep) {
    EntryFormat format;
    if (const KernelStatus described = query_format(mib.components, mib.length, format);
        described.failed()) {
        if (!described.failed_with(ENOENT)) {
            return described;
        }
        problem(name, "it vanished during the capture");
        keep = false;
        return KernelStatus::success();
    }
    if ((format.kind_word & kKindMask) == 0) {
        problem(name, "its kind is 0, which a tree file cannot hold");
        keep = false;
        return KernelStatus::success();
    }
    entry.kind_word = format.kind_word;
    entry.format = format.text;

    std::string text;
    KernelStatus status = read_text(MetaQuery::description, mib, text);
    if (status.ok()) {
        entry.description = text;
    } else if (!status.failed_with(ENOENT)) {
        return status;
    }
    status = read_text(MetaQuery::label, mib, text);
    if (status.ok()) {
        entry.label = text;
    } else if (!status.failed_with(ENOENT)) {
        return status;
    }

    if (entry.is_node() && mib.length == 1) {
        // The kernel refuses every call on a one-component name (EINVAL), so a
        // top-level node is never read, and is plain.
        return KernelStatus::success();
    }
    status = read_value(mib, entry.value);
    if (entry.is_node()) {
        // A plain node has no value to read; any other answer comes from a handler,
        // whose output depends on the components that follow it.
        if (!status.failed_with(EISDIR)) {
            record_failure(entry, status.ok() ? EOPNOTSUPP : status.error());
        }
    } else if (status.failed()) {
        record_failure(entry, status.error());
    } else if (entry.kind() == kKindString) {
        entry.capacity = treefile::default_string_capacity(entry.value.size());
    }
    return KernelStatus::success();
}

KernelStatus TreeCapture::counted() {
    ++entries_;
    if (progress_ && entries_ % kProgressEvery == 0 && !progress_(entries_)) {
        stopped_ = true;
        return KernelStatus::failure(EINTR);
    }
    return KernelStatus::success();
}

treefile::Entry *TreeCapture::find(const NumericName &mib) {
    treefile::Entry *node = &tree_.root();
    for (unsigned int i = 0; i < mib.length; ++i) {
        const auto found = node->children.find(mib.components[i]);
        if (found == node->children.end()) {
            return nullptr;
        }
        node = found->second.get();
    }
    return node;
}

void TreeCapture::problem(std::string name, std::string reason) {
    problems_.push_back({std::move(name), std::move(reason)});
}

}  // namespace kelvo::native
