// Injected allocation failures: the allocation sites of the tree-file engine and of the
// simulator pass a checkpoint that a test can arm (kelvo_sim_fail_allocation), so that
// every error path can be driven without touching the process-wide allocator. Each
// library that links the engine has its own countdown.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvo::treefile {

// Checkpoints still to pass before one throws std::bad_alloc; 0 when nothing is armed.
extern std::atomic<uint64_t> allocation_countdown;
// Set when the armed checkpoint has thrown.
extern std::atomic<bool> allocation_failure_happened;

void count_down_to_allocation_failure();

// Call right before allocating; throws std::bad_alloc when armed to.
inline void allocation_checkpoint() {
    if (allocation_countdown.load(std::memory_order_relaxed) != 0) {
        count_down_to_allocation_failure();
    }
}

}  // namespace kelvo::treefile
