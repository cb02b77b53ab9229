// Call counting, injected failures, delays and sizes.
#include "simulator.hpp"

#include <algorithm>
#include <thread>

namespace kelvo::sim {
namespace {
// Indexed by operation number, so the order must match the numbering in kelvo_sim.h.
constexpr const char *kOpNames[KELVO_SIM_OP_COUNT] = {
    "name",        "next", "nextnoskip", "name2oid", "format",
    "description", "size", "fetch",      "write",    "label",
};
}  // namespace

std::optional<int> op_from_name(std::string_view name) {
    for (int op = 0; op < KELVO_SIM_OP_COUNT; ++op) {
        if (name == kOpNames[op]) {
            return op;
        }
    }
    return std::nullopt;
}

// Delays add up: a call that counts as two operations, with 5 ms and 3 ms set, sleeps 8 ms.
void sleep_for_delays(Simulator &sim, OpSet ops) {
    for (int op = 0; op < KELVO_SIM_OP_COUNT; ++op) {
        if (!(ops & op_bit(op))) {
            continue;
        }
        int64_t ns = sim.delay_ns[op].load(std::memory_order_relaxed);
        if (ns > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        }
    }
}

// Every operation in ops is counted, even once an error is chosen, so the counts stay true. If
// several rules apply, the lowest operation number wins.
std::optional<int> count_call(Simulator &sim, OpSet ops) {
    std::optional<int> injected;
    for (int op = 0; op < KELVO_SIM_OP_COUNT; ++op) {
        if (!(ops & op_bit(op))) {
            continue;
        }
        uint64_t nth = ++sim.calls[op];
        const FaultRule &rule = sim.faults[op];
        if (!injected && rule.active && nth >= rule.first && nth <= rule.last) {
            injected = rule.error;
        }
    }
    return injected;
}

// Leaves the tree and size faults alone; replace_tree() deals with those.
void Simulator::reset_machine() {
    uid = 0;
    securelevel = -1;
    calls = {};
    faults = {};
    for (auto &delay : delay_ns) {
        delay.store(0);
    }
}

namespace {

// The map is keyed by address, so records must go before their entries are freed, or a new entry
// at the same address could inherit them.
void forget_subtree(std::unordered_map<const Entry *, SizeFaults> &faults, const Entry &entry) {
    faults.erase(&entry);
    for (const auto &[number, child] : entry.children) {
        forget_subtree(faults, *child);
    }
}

// The entry of `tree` reached through the same names as `entry`, or null.
const Entry *same_entry(const Tree &tree, const Entry &entry) {
    allocation_checkpoint();
    std::vector<std::string_view> names;
    for (const Entry *e = &entry; e->parent != nullptr; e = e->parent) {
        names.push_back(e->name);
    }
    // The walk goes from the entry up to the root, whose own name is left out, but lookup needs
    // the topmost name first.
    std::reverse(names.begin(), names.end());
    return tree.find_components(names);
}

}  // namespace

void Simulator::replace_tree(Tree replacement) noexcept {
    tree = std::move(replacement);
    size_faults.clear();
}

// Carries size faults over to the entries of the same name; those whose entry is gone are dropped.
void Simulator::follow_state(Tree replacement) {
    std::unordered_map<const Entry *, SizeFaults> kept;
    for (const auto &[entry, faults] : size_faults) {
        if (const Entry *same = same_entry(replacement, *entry)) {
            allocation_checkpoint();
            kept.emplace(same, faults);
        }
    }
    // Nothing above changed the simulator; nothing below throws.
    tree = std::move(replacement);
    // The keys point at entries of replacement, so this relies on moving a Tree leaving its
    // entries where they are.
    size_faults.swap(kept);
}

void Simulator::remove_entry(Entry &entry) noexcept {
    if (!size_faults.empty()) {
        forget_subtree(size_faults, entry);
    }
    tree.remove(entry);
}

SizeFaults *Simulator::size_faults_of(const Entry &entry) {
    if (size_faults.empty()) {
        return nullptr;  // the usual case, without a lookup
    }
    auto found = size_faults.find(&entry);
    return found != size_faults.end() ? &found->second : nullptr;
}

// Creates an empty record if there is none, so callers follow up with forget_if_none().
SizeFaults &Simulator::size_faults_for(const Entry &entry) {
    allocation_checkpoint();
    return size_faults[&entry];
}

void Simulator::forget_if_none(const Entry &entry) noexcept {
    auto found = size_faults.find(&entry);
    if (found != size_faults.end() && found->second.none()) {
        size_faults.erase(found);
    }
}

}  // namespace kelvo::sim

// Returns null outside the range, so callers can count up from 0 until they meet it.
extern "C" const char *kelvo_sim_op_name(int op) {
    return op >= 0 && op < KELVO_SIM_OP_COUNT ? kelvo::sim::kOpNames[op] : nullptr;
}
