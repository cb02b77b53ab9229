// Injected allocation failures: the simulator's own allocation sites pass a checkpoint
// that a test can arm, so that every error path can be driven without touching the
// process-wide allocator.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvo::sim {

// Checkpoints still to pass before one throws std::bad_alloc; 0 when nothing is armed.
extern std::atomic<uint64_t> allocation_countdown;
// Set when the armed checkpoint has thrown.
extern std::atomic<bool> allocation_failure_happened;

void count_down_to_allocation_failure();

// Call right before the simulator allocates; throws std::bad_alloc when armed to.
inline void allocation_checkpoint() {
    if (allocation_countdown.load(std::memory_order_relaxed) != 0) {
        count_down_to_allocation_failure();
    }
}

}  // namespace kelvo::sim
