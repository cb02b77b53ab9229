// Reads and writes of entry values, with the checks a write passes in order. Every
// change is built aside and swapped in, so that an allocation failure changes nothing.
#include "operations.hpp"
#include "treefile/allocation.hpp"

namespace kelvo::sim {
namespace {

// Growth injected between a size query and the fetch that follows it. Inserting at the
// end of a byte vector changes nothing when it throws.
void apply_growth(Entry &entry, SizeFaults &faults) {
    allocation_checkpoint();
    size_t extra = faults.grow_pending;
    Bytes &value = entry.value;
    if (entry.kind() == kKindString) {
        auto terminator = value.empty() || value.back() != 0 ? value.end() : value.end() - 1;
        value.insert(terminator, extra, static_cast<unsigned char>('x'));
        entry.capacity = std::max(entry.capacity, value.size());
    } else {
        value.resize(value.size() + extra, 0);
    }
    faults.grow_pending = 0;
}

int secure_level(const Entry &entry) {
    return static_cast<int>((entry.kind_word & kSecureLevelMask) >> kSecureLevelShift);
}

int write_refusal(const Simulator &sim, const Entry &entry) {
    if (entry.is_plain_node()) {
        return EISDIR;
    }
    if (!entry.has_flag(kFlagWritable)) {
        return EPERM;
    }
    if (entry.has_flag(kFlagSecure) && sim.securelevel > secure_level(entry)) {
        return EPERM;
    }
    if (sim.uid != 0 && !entry.has_flag(kFlagAnybody)) {
        return EPERM;
    }
    return 0;
}

int store_integer(Entry &entry, const unsigned char *data, size_t len) {
    size_t width = kind_info(entry.kind()).width;
    if (len < width) {
        return EINVAL;
    }
    if (entry.value.size() < width) {
        allocation_checkpoint();
        entry.value.resize(width, 0);
    }
    std::memcpy(entry.value.data(), data, width);  // the first element; the rest stays
    return 0;
}

int store_string(Entry &entry, const unsigned char *data, size_t len) {
    if (len >= entry.capacity) {
        return EINVAL;
    }
    const unsigned char *end = static_cast<const unsigned char *>(std::memchr(data, 0, len));
    if (end == nullptr) {
        end = data + len;
    }
    allocation_checkpoint();
    Bytes stored;
    stored.reserve(static_cast<size_t>(end - data) + 1);
    stored.assign(data, end);
    stored.push_back(0);
    entry.value.swap(stored);
    return 0;
}

int store_opaque(Entry &entry, const unsigned char *data, size_t len) {
    if (len < entry.value.size()) {
        return EINVAL;
    }
    std::copy(data, data + entry.value.size(), entry.value.begin());
    return 0;
}

}  // namespace

int read_entry(Simulator &sim, const Lookup &found, Request &req, bool size_query) {
    Entry &entry = *found.entry;
    if (entry.is_plain_node()) {
        return EISDIR;
    }
    SizeFaults *faults = sim.size_faults_of(entry);
    const size_t overreport = faults != nullptr ? faults->overreport : 0;
    if (entry.handler != Handler::none) {
        Bytes out;
        size_t reported = 0;
        int error =
            handler_read(sim, entry, found.handler_args, req.oldp != nullptr, out, reported);
        if (error != 0) {
            return error;
        }
        return req.deliver(out.data(), out.size(), reported + overreport);
    }
    int error =
        req.deliver(entry.value.data(), entry.value.size(), entry.value.size() + overreport);
    // The size reported is the one before the growth; if growing fails, the call
    // reports nothing.
    if (size_query && faults != nullptr && faults->grow_pending != 0) {
        apply_growth(entry, *faults);
        sim.forget_if_none(entry);
        if (sim.state) {
            sim.state->mark_changed_here();  // this process's fault, never saved
        }
    }
    return error;
}

int write_entry(Simulator &sim, const Lookup &found, Request &req) {
    Entry &entry = *found.entry;
    if (int refusal = write_refusal(sim, entry)) {
        return refusal;
    }
    if (req.wants_old()) {
        if (int error = read_entry(sim, found, req, false)) {
            return error;
        }
    }
    if (entry.handler != Handler::none) {
        return handler_write(sim, entry, found.handler_args, req.newp, req.newlen);
    }
    if (is_integer_kind(entry.kind())) {
        return store_integer(entry, req.newp, req.newlen);
    }
    if (entry.kind() == kKindString) {
        return store_string(entry, req.newp, req.newlen);
    }
    return store_opaque(entry, req.newp, req.newlen);
}

}  // namespace kelvo::sim
