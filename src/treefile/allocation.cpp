// Injected allocation failures (see allocation.hpp).
#include "treefile/allocation.hpp"

#include <new>

namespace kelvo::treefile {

std::atomic<uint64_t> allocation_countdown{0};
std::atomic<bool> allocation_failure_happened{false};

void count_down_to_allocation_failure() {
    uint64_t left = allocation_countdown.load(std::memory_order_relaxed);
    // Several threads may pass checkpoints at once: exactly one of them throws.
    while (left != 0 && !allocation_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        allocation_failure_happened.store(true);
        throw std::bad_alloc();
    }
}

}  // namespace kelvo::treefile
