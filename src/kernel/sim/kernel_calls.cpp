// The two kernel entry points: classify the call, count it, inject, run it.
#include "guard.hpp"
#include "operations.hpp"
#include "shared_state.hpp"

#include <new>

namespace kelvo::sim {
namespace {

constexpr unsigned kMinNameLength = 2;

bool is_text_meta_op(int op) { return op == KELVO_SIM_OP_DESCRIPTION || op == KELVO_SIM_OP_LABEL; }

// The operations a call counts as; 0 for numbers that are no operation. Every read
// without an old buffer is a size query, whether of a value, a description or a label.
OpSet classify(std::span<const int> name, const Request &req) {
    if (name[0] == 0) {
        auto op = meta_query_op(name[1]);
        if (!op) {
            return 0;
        }
        if (is_text_meta_op(*op) && req.oldp == nullptr && !req.is_write()) {
            return op_bit(KELVO_SIM_OP_SIZE);
        }
        return op_bit(*op);
    }
    if (req.is_write()) {
        return op_bit(KELVO_SIM_OP_WRITE) | (req.oldp != nullptr ? op_bit(KELVO_SIM_OP_FETCH) : 0);
    }
    return op_bit(req.oldp != nullptr ? KELVO_SIM_OP_FETCH : KELVO_SIM_OP_SIZE);
}

int run_call(Simulator &sim, std::span<const int> name, Request &req) {
    if (name[0] == 0) {
        return run_meta_query(sim, name[1], name.subspan(2), req);
    }
    Lookup found = lookup(sim.tree, name);
    if (found.error != 0) {
        return found.error;
    }
    if (req.is_write()) {
        return write_entry(sim, found, req);
    }
    return read_entry(sim, found, req, req.oldp == nullptr);
}

// The result of one call: the error, and whether *oldlenp gets the delivered length.
// An injected fault or an exception changes nothing, not even *oldlenp.
struct Outcome {
    int error = 0;
    bool reports_length = false;
};

Outcome perform(std::span<const int> name, Request &req) {
    Simulator &sim = simulator();
    if (sim.broken) {
        return {EIO, false};
    }
    OpSet ops = classify(name, req);
    sleep_for_delays(sim, ops);  // outside the lock, so other callers go on meanwhile
    std::lock_guard lock(sim.mutex);
    if (auto injected = count_call(sim, ops)) {
        return {*injected, false};
    }
    // A state file that cannot be read or saved fails the call with EIO; the reason
    // is the control API's last error.
    std::string state_error;
    int error = 0;
    if ((ops & op_bit(KELVO_SIM_OP_WRITE)) != 0) {
        error = change_tree(sim, false, state_error, [&] { return run_call(sim, name, req); });
    } else if (!catch_up(sim, state_error)) {
        error = EIO;
    } else {
        error = run_call(sim, name, req);
    }
    if (!state_error.empty()) {
        set_last_error(state_error.c_str());
        return {EIO, false};
    }
    return {error, error == 0 || error == ENOMEM};
}

Outcome perform_guarded(std::span<const int> name, Request &req) noexcept {
    try {
        return perform(name, req);
    } catch (const std::bad_alloc &) {
        return {ENOMEM, false};
    } catch (...) {
        return {EIO, false};
    }
}

}  // namespace
}  // namespace kelvo::sim

using namespace kelvo::sim;

extern "C" int kelvo_sim_sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                                const void *newp, size_t newlen) {
    if (namelen < kMinNameLength || namelen > kelvo::kMaxNameComponents) {
        errno = EINVAL;
        return -1;
    }
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Request req;
    req.oldp = oldp;
    req.has_oldlen = oldlenp != nullptr;
    req.capacity = oldlenp != nullptr ? *oldlenp : 0;
    req.newp = static_cast<const unsigned char *>(newp);
    req.newlen = newp != nullptr ? newlen : 0;
    Outcome outcome = perform_guarded(std::span<const int>(name, namelen), req);
    if (oldlenp != nullptr && outcome.reports_length) {
        *oldlenp = req.delivered;
    }
    if (outcome.error != 0 || !outcome.reports_length) {
        errno = outcome.error;
        return -1;
    }
    return 0;
}

extern "C" int kelvo_sim_nametomib(const char *name, int *mibp, size_t *sizep) {
    if (name == nullptr || sizep == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int query[2] = {0, static_cast<int>(kelvo::MetaQuery::name_to_number)};
    size_t bytes = *sizep * sizeof(int);
    if (kelvo_sim_sysctl(query, 2, mibp, &bytes, name, std::strlen(name)) != 0) {
        return -1;
    }
    *sizep = bytes / sizeof(int);
    return 0;
}
