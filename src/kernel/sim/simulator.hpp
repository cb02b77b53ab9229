// The one simulated machine of the process: its tree, caller, counters and faults.
#pragma once

#include "kelvo_sim.h"
#include "state_file.hpp"
#include "treefile/allocation.hpp"
#include "treefile/parser.hpp"
#include "treefile/tree.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kelvo::sim {

// The simulated kernel's state is a tree of the tree-file engine.
using treefile::allocation_checkpoint;
using treefile::Bytes;
using treefile::Entry;
using treefile::Handler;
using treefile::Tree;

using OpCounts = std::array<uint64_t, KELVO_SIM_OP_COUNT>;

// Calls first to last (counted since reset) of one operation fail with error.
struct FaultRule {
    bool active = false;
    int error = 0;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Faults injected into the sizes of one entry's reads.
struct SizeFaults {
    size_t overreport = 0;    // extra bytes every size query reports
    size_t grow_pending = 0;  // bytes the value grows by right after the next size query

    bool none() const { return overreport == 0 && grow_pending == 0; }
};

struct Simulator {
    std::mutex mutex;  // guards everything below but delay_ns and what is set at start
    Tree tree;
    // The size faults of entries of `tree`, by entry; most entries have none. A record
    // goes with its entry: change the tree through replace_tree() and remove_entry().
    std::unordered_map<const Entry *, SizeFaults> size_faults;
    uint32_t uid = 0;
    int securelevel = -1;
    OpCounts calls{};
    std::array<FaultRule, KELVO_SIM_OP_COUNT> faults{};
    std::array<std::atomic<int64_t>, KELVO_SIM_OP_COUNT> delay_ns{};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Set once at start, read-only afterwards: the KELVO_SIM_TREE file's text (empty for
    // the embedded tree), and why the simulator could not start (then `broken` is set
    // and every kernel call fails).
    std::string start_file_text;
    bool from_file = false;
    bool broken = false;
    std::string start_error;
    // The file KELVO_SIM_STATE names, shared with other processes; null without one.
    std::unique_ptr<StateFile> state;

    // Everything but the tree back to the start state.
    void reset_machine();

    // Makes `replacement` the tree; the old tree's size faults go with it.
    void replace_tree(Tree replacement) noexcept;
    // Makes `replacement`, read from the state file, the tree; the size faults, which
    // belong to this process, stay with the entries of the same names.
    void follow_state(Tree replacement);
    // Removes `entry` and everything beneath it, with their size faults.
    void remove_entry(Entry &entry) noexcept;
    // The size faults of `entry`, or null when it has none.
    SizeFaults *size_faults_of(const Entry &entry);
    // The size faults of `entry`, made if it has none. May throw std::bad_alloc.
    SizeFaults &size_faults_for(const Entry &entry);
    // Drops the record of `entry` once it holds no fault.
    void forget_if_none(const Entry &entry) noexcept;

    // The tree reset() returns to, which never changes once made. It is read again
    // from the start text when first asked for, so that starting costs one reading of
    // the tree, not a reading and a copy (most processes never reset). Throws
    // std::bad_alloc; the next call tries again.
    const Tree &start_tree();

private:
    std::mutex start_tree_mutex;
    std::optional<Tree> start_tree_;
};

// The text the simulator started from.
std::string_view start_text(const Simulator &sim);

// The process's simulator, started on first use (may throw std::bad_alloc; the next
// call tries again).
Simulator &simulator();

// Starts the simulator now if it has not started, asking `interrupted` now and then
// while its start tree is read; false, and not started, when the check stopped the
// reading. May throw std::bad_alloc.
bool start_simulator(treefile::InterruptCheck interrupted);

// A set of operations one call counts as (a write with an old buffer is two).
using OpSet = unsigned;
inline constexpr OpSet op_bit(int op) { return 1u << op; }

std::optional<int> op_from_name(std::string_view name);

// Sleeps the injected delays of ops; call without the lock held.
void sleep_for_delays(Simulator &sim, OpSet ops);
// Counts the call and returns the injected error if a fault rule hits it. Lock held.
std::optional<int> count_call(Simulator &sim, OpSet ops);

}  // namespace kelvo::sim
