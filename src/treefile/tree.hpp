// The tree of entries: ordering, finding by dotted name, numbering, names of entries.
#pragma once

#include "kernel/names.hpp"
#include "treefile/entry.hpp"

#include <span>

namespace kelvo::treefile {

inline constexpr int32_t kFirstAutoNumber = 0x7fffffff;
inline constexpr int32_t kLastAutoNumber = 0x100;

// Splits a dotted name into components; nullopt if it is empty, has an empty component
// or more than 24. A trailing dot is accepted only if allow_trailing_dot.
std::optional<std::vector<std::string_view>> split_dotted(std::string_view name,
                                                          bool allow_trailing_dot);

// A fresh entry; every entry of a tree comes from here.
std::unique_ptr<Entry> new_entry();

class Tree {
public:
    Tree();
    Tree(Tree &&) noexcept = default;
    Tree &operator=(Tree &&) noexcept = default;

    // A deep copy: same entries, numbers and automatic counter, nothing shared.
    Tree clone() const;

    Entry &root() { return *root_; }
    const Entry &root() const { return *root_; }

    Entry *find_dotted(std::string_view dotted) const;
    Entry *find_components(std::span<const std::string_view> components) const;

    // The number an entry without a fixed number gets under parent: the top-level
    // names FreeBSD numbers (kern 1 ... p1003_1b 9) get theirs while free, others the
    // next automatic number; nullopt when the automatic range is used up.
    std::optional<int32_t> take_number(const Entry &parent, std::string_view name);
    // Hangs entry under parent; the caller has checked that name and number are free.
    // On an exception nothing has changed.
    Entry &attach(Entry &parent, std::unique_ptr<Entry> entry);
    void remove(Entry &entry);

    static NumericName numeric_name(const Entry &entry);
    static std::string dotted_name(const Entry &entry);

    size_t size() const { return size_; }
    // The next automatic number; saved and restored to undo a failed addition.
    int32_t auto_counter() const { return next_auto_; }
    void set_auto_counter(int32_t counter) { next_auto_ = counter; }

private:
    std::optional<int32_t> take_auto_number(const Entry &parent);

    std::unique_ptr<Entry> root_;
    int32_t next_auto_ = kFirstAutoNumber;
    size_t size_ = 0;
};

}  // namespace kelvo::treefile
