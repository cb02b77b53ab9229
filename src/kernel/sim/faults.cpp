// Call counting, injected failures and injected delays.
#include "simulator.hpp"

#include <thread>

namespace kelvo::sim {
namespace {
constexpr const char *op_names[KELVO_SIM_OP_COUNT] = {
    "name",        "next", "nextnoskip", "name2oid", "format",
    "description", "size", "fetch",      "write",    "label",
};
}  // namespace

std::optional<int> op_from_name(std::string_view name) {
    for (int op = 0; op < KELVO_SIM_OP_COUNT; ++op) {
        if (name == op_names[op]) {
            return op;
        }
    }
    return std::nullopt;
}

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

void Simulator::reset_machine() {
    uid = 0;
    securelevel = -1;
    calls = {};
    faults = {};
    for (auto &delay : delay_ns) {
        delay.store(0);
    }
}

}  // namespace kelvo::sim

extern "C" const char *kelvo_sim_op_name(int op) {
    return op >= 0 && op < KELVO_SIM_OP_COUNT ? kelvo::sim::op_names[op] : nullptr;
}
