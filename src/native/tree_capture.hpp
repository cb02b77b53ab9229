// A saved tree made from the running kernel: the walk that includes skipped entries,
// each entry read with the kernel's queries (never a write) into a tree of the tree-file
// engine, written out by its canonical writer (the one the simulator saves with).
#pragma once

#include "native/entry_reads.hpp"

#include "treefile/tree.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelvo::native {

// An entry the capture had to leave out, and why.
struct CaptureProblem {
    std::string name;
    std::string reason;
};

class TreeCapture {
public:
    // Told the number of entries captured so far, now and then; returning false stops
    // the capture.
    using Progress = std::function<bool(size_t entries)>;

    explicit TreeCapture(Progress progress) : progress_(std::move(progress)) {}

    // Every entry of the tree. Fails with the kernel's error when a call that is not
    // about one entry fails (the walk itself), or with EINTR when progress said stop.
    // Throws std::bad_alloc when memory runs out.
    KernelStatus add_everything();
    // The entry `name`, the nodes above it and everything beneath it; an unknown name is
    // a problem, not a failure.
    KernelStatus add_named(const char *name);

    // The tree in the canonical form of a saved tree.
    std::string text() const;
    const std::vector<CaptureProblem> &problems() const { return problems_; }
    // Whether progress said stop.
    bool stopped() const { return stopped_; }

private:
    KernelStatus walk_beneath(const NumericName &root);
    KernelStatus add_entry(const NumericName &mib);
    // Reads everything about one entry; `keep` false (with a problem noted) when it
    // cannot be written in a tree file.
    KernelStatus read_into(const NumericName &mib, treefile::Entry &entry, const std::string &name,
                           bool &keep);
    KernelStatus counted();
    treefile::Entry *find(const NumericName &mib);
    void problem(std::string name, std::string reason);

    treefile::Tree tree_;
    std::vector<CaptureProblem> problems_;
    Progress progress_;
    size_t entries_ = 0;
    bool stopped_ = false;
};

}  // namespace kelvo::native
