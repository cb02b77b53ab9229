// The control API: the kernel side of the simulated machine, for tests and tools. Each
// call runs guarded: an exception becomes -1 with errno ENOMEM or EIO, and a call that
// fails leaves the simulator as it was.
#include "guard.hpp"
#include "shared_state.hpp"
#include "simulator.hpp"
#include "treefile/allocation.hpp"
#include "treefile/parser.hpp"
#include "treefile/writer.hpp"

#include <cmath>
#include <limits>

using namespace kelvo::sim;

// kelvo_sim.h spells the kinds and flags for C callers; they are the code's own.
static_assert(KELVO_SIM_NODE == kelvo::kKindNode && KELVO_SIM_INT == kelvo::kKindInt &&
              KELVO_SIM_STRING == kelvo::kKindString && KELVO_SIM_S64 == kelvo::kKindS64 &&
              KELVO_SIM_OPAQUE == kelvo::kKindOpaque && KELVO_SIM_UINT == kelvo::kKindUint &&
              KELVO_SIM_LONG == kelvo::kKindLong && KELVO_SIM_ULONG == kelvo::kKindUlong &&
              KELVO_SIM_U64 == kelvo::kKindU64 && KELVO_SIM_U8 == kelvo::kKindU8 &&
              KELVO_SIM_U16 == kelvo::kKindU16 && KELVO_SIM_S8 == kelvo::kKindS8 &&
              KELVO_SIM_S16 == kelvo::kKindS16 && KELVO_SIM_S32 == kelvo::kKindS32 &&
              KELVO_SIM_U32 == kelvo::kKindU32);
// These flags share one word with the kind, so a flag that differed between the two headers would
// silently change what an entry made by a C caller allows; the build stops instead.
static_assert(KELVO_SIM_RD == kelvo::kFlagReadable && KELVO_SIM_WR == kelvo::kFlagWritable &&
              KELVO_SIM_DORMANT == kelvo::kFlagDormant &&
              KELVO_SIM_ANYBODY == kelvo::kFlagAnybody && KELVO_SIM_SECURE == kelvo::kFlagSecure &&
              KELVO_SIM_PRISON == kelvo::kFlagPrison && KELVO_SIM_DYN == kelvo::kFlagDynamic &&
              KELVO_SIM_SKIP == kelvo::kFlagSkip && KELVO_SIM_TUN == kelvo::kFlagTunable &&
              KELVO_SIM_MPSAFE == kelvo::kFlagMpsafe && KELVO_SIM_VNET == kelvo::kFlagVnet &&
              KELVO_SIM_DYING == kelvo::kFlagDying && KELVO_SIM_CAPRD == kelvo::kFlagCapRead &&
              KELVO_SIM_CAPWR == kelvo::kFlagCapWrite &&
              KELVO_SIM_STATS == kelvo::kFlagStatistics &&
              KELVO_SIM_NOFETCH == kelvo::kFlagNoFetch &&
              KELVO_SIM_NEEDGIANT == kelvo::kFlagNeedGiant);
// SECURE2 and SECURE3 refuse writes above securelevel 1 and 2.
static_assert(KELVO_SIM_SECURE2 == (kelvo::kFlagSecure | (1u << kelvo::kSecureLevelShift)) &&
              KELVO_SIM_SECURE3 == (kelvo::kFlagSecure | (2u << kelvo::kSecureLevelShift)));

namespace kelvo::sim {
namespace {

// Kept per thread, so a failure in one thread does not replace the text another is about to read.
// Success does not clear it, which means it only says something right after a call returned -1.
thread_local std::string last_error = "";

// Returns -1 so that callers can write return fail(...). errno is set last, after the string work,
// so that freeing the old message cannot overwrite it.
int fail(int code, std::string message) {
    last_error = std::move(message);
    errno = code;
    return -1;
}

// Runs body under the lock; body returns 0 or calls fail().
template <class Body>
int locked(Body body) {
    Simulator &sim = simulator();
    std::lock_guard lock(sim.mutex);
    return body(sim);
}

// Runs body under the lock on the latest shared state, for calls that read the tree.
template <class Body>
int reading(Body body) {
    return locked([&](Simulator &sim) {
        std::string error;
        // When catching up fails, body is not run at all: it would otherwise work on a tree that
        // may lag behind the shared state.
        return catch_up(sim, error) ? body(sim) : fail(EIO, error);
    });
}

// Runs body under the lock as one change of the tree, made on the latest shared state
// and saved into it (see change_tree).
template <class Body>
int changing(Body body) {
    return locked([&](Simulator &sim) {
        constexpr int kRefused = -1;  // body called fail(), which set errno and the message
        std::string error;
        // Whatever non-zero value body gives is folded into kRefused. As -1 it cannot be mistaken
        // for an errno value, which is what change_tree() returns for its own failures.
        int result = change_tree(sim, false, error, [&] { return body(sim) == 0 ? 0 : kRefused; });
        // A refusal has already set errno and its message; going on to fail() below would replace
        // that message with the unrelated text in error.
        if (result == kRefused || result == 0) {
            return result;
        }
        return fail(result, error);
    });
}

// Gives nullopt for a null name as well as a malformed one, so callers have a single check. The
// parts are views and not copies: name has to outlive them.
std::optional<std::vector<std::string_view>> checked_name(const char *name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    return treefile::split_dotted(name, false);
}

// Finds name for the control calls; dormant entries count as present here.
Entry *find_entry(Simulator &sim, const char *name, int &result) {
    // On failure result becomes -1 and null is returned; on success result is left alone, so
    // callers start it at 0 and can return it either way.
    auto parts = checked_name(name);
    if (!parts) {
        result = fail(EINVAL, "malformed name");
        return nullptr;
    }
    Entry *entry = sim.tree.find_components(*parts);
    if (entry == nullptr) {
        result = fail(ENOENT, std::string("no entry ") + name);
    }
    return entry;
}

// Refuses only plain nodes. A node with a handler passes, since the handler can produce a value
// for it; find_stored_entry() then applies the stricter test.
Entry *find_valued_entry(Simulator &sim, const char *name, int &result) {
    Entry *entry = find_entry(sim, name, result);
    if (entry != nullptr && entry->is_plain_node()) {
        result = fail(EISDIR, std::string(name) + " is a node and holds no value");
        return nullptr;
    }
    return entry;
}

// An entry whose value the kernel keeps as bytes: not a node, and not made by a
// handler at read time (a counter's handler counts in the stored bytes).
Entry *find_stored_entry(Simulator &sim, const char *name, int &result) {
    Entry *entry = find_valued_entry(sim, name, result);
    if (entry != nullptr && entry->handler != Handler::none && entry->handler != Handler::counter) {
        result = fail(EINVAL, std::string(name) + " has a handler; its value is made at read time");
        return nullptr;
    }
    return entry;
}

// The null test has to come first, because op_from_name() takes a string_view and building one
// from a null pointer is undefined.
std::optional<int> checked_op(const char *name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    return op_from_name(name);
}

// Shared end of reset, clear and load. An empty tree means that the text did not parse, and error
// says why; this is settled before the lock is taken, so the present tree is not touched.
int replace_tree(std::optional<Tree> tree, const std::string &error, bool reset_machine) {
    if (!tree) {
        return fail(EINVAL, error);
    }
    return locked([&](Simulator &sim) {
        std::string state_error;
        int result = change_tree(sim, true, state_error, [&] {
            sim.replace_tree(std::move(*tree));  // the old tree is freed under the lock; fine
            return 0;
        });
        if (result != 0) {
            return fail(result, state_error);
        }
        // Only reset asks for this. After clear or load the uid, securelevel, call counts, fault
        // rules and delays stay as they were.
        if (reset_machine) {
            sim.reset_machine();  // only once the tree is saved: a failed reset changes nothing
        }
        return 0;
    });
}

// What a caller asks for, gathered before anything is built. The pointers are borrowed from the
// caller and must stay valid until make_entry() has copied from them. Null format means the kind's
// default, null number an automatic one, and capacity 0 a default derived from len. It is filled
// by position, so a reordered field must be reordered at both places that build one.
struct NewEntry {
    uint32_t kind;
    uint32_t flags;
    const char *format;
    const char *description;
    const char *label;
    const unsigned char *value;
    size_t len;
    const int32_t *number;
    size_t capacity;
};

// Returns the reason for a refusal, or an empty string if the request is acceptable. It needs
// neither the lock nor the tree; clashes with existing entries are left to add_entry().
std::string check_new_entry(const NewEntry &spec) {
    if (!is_kind(spec.kind)) {
        return "kind must be 1 to 15";
    }
    // Flags and kind are joined with a bitwise or, so a stray low bit would turn one kind into
    // another: kind 2 with flag bit 1 would read back as kind 3.
    if ((spec.flags & kKindMask) != 0) {
        return "flags must leave the kind's bits (0xf) clear";
    }
    if (spec.value == nullptr && spec.len != 0) {
        return "no value bytes";
    }
    if (spec.kind == kKindNode && spec.len != 0) {
        return "a node holds no value";
    }
    if (spec.capacity != 0 && spec.kind != kKindString) {
        return "capacity is for strings";
    }
    // The value must fit from the start: 10 bytes with capacity 8 is refused, while capacity 10 is
    // enough.
    if (spec.capacity != 0 && spec.capacity < spec.len) {
        return "capacity below the value size";
    }
    return {};
}

// Builds a detached entry with no number; add_entry() sets the number and attaches it. The request
// must have passed check_new_entry(), as nothing is tested again here.
std::unique_ptr<Entry> make_entry(std::string_view name, const NewEntry &spec) {
    auto entry = treefile::new_entry();
    entry->name = std::string(name);
    entry->kind_word = static_cast<uint32_t>(spec.kind) | spec.flags;
    entry->format = spec.format != nullptr ? spec.format : kind_info(spec.kind).default_format;
    if (spec.description != nullptr) {
        entry->description = spec.description;
    }
    if (spec.label != nullptr) {
        entry->label = spec.label;
    }
    // With no value both pointers are null and len is 0, which makes an empty range and so an
    // empty value.
    entry->value.assign(spec.value, spec.value + spec.len);
    if (spec.kind == kKindString) {
        entry->capacity =
            spec.capacity != 0 ? spec.capacity : treefile::default_string_capacity(spec.len);
    }
    return entry;
}

// Makes the parents that a dotted name implies but the tree lacks. They are readable and carry no
// description or label.
std::unique_ptr<Entry> make_plain_node(std::string_view name) {
    NewEntry spec{kKindNode, kFlagReadable, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0};
    return make_entry(name, spec);
}

// Where add_entry starts creating: the deepest existing parent of parts.
int find_parent(Tree &tree, std::span<const std::string_view> parts, Entry *&parent,
                size_t &depth) {
    parent = &tree.root();
    // Tries ever longer prefixes but stops short of the full name. For a.b.c with only a present,
    // it finds a, misses a.b and ends with parent a and depth 1, the index of the first part to
    // create. With a.b present as well, depth is 2 and only c is left.
    for (depth = 0; depth + 1 < parts.size(); ++depth) {
        Entry *next = tree.find_components(parts.first(depth + 1));
        if (next == nullptr) {
            break;
        }
        // A node with a handler answers for the names below it by itself, so it is refused as a
        // parent along with entries that hold values.
        if (!next->is_plain_node()) {
            return fail(ENOTDIR, "a parent is not a plain node");
        }
        parent = next;
    }
    return 0;
}

// Adds the entry and its missing parents, or nothing at all.
int add_entry(Simulator &sim, std::span<const std::string_view> parts, const NewEntry &spec,
              Entry *&added) {
    Tree &tree = sim.tree;
    if (tree.find_components(parts) != nullptr) {
        return fail(EEXIST, "the name exists");
    }
    Entry *parent = nullptr;
    size_t depth = 0;
    if (find_parent(tree, parts, parent, depth) != 0) {
        return -1;
    }
    // A requested number belongs to the last part only; missing parents get automatic ones.
    if (spec.number != nullptr) {
        // The clash is possible only if the direct parent already exists. A parent created further
        // down starts without children.
        if (depth + 1 == parts.size() && parent->children.contains(*spec.number)) {
            return fail(EEXIST, "the number is taken under that parent");
        }
        if (parts.size() == 1 && *spec.number == 0) {
            return fail(EINVAL, "0 at the top is reserved for meta queries");
        }
    }
    // Automatic numbers move this counter on, so undoing has to put it back along with removing
    // the entries.
    int32_t saved_counter = tree.auto_counter();
    Entry *first_created = nullptr;
    auto undo = [&] {
        // Everything created later hangs below the first new entry, so removing that one removes
        // the whole chain. If nothing was attached yet, only the counter is restored.
        if (first_created != nullptr) {
            sim.remove_entry(*first_created);
        }
        tree.set_auto_counter(saved_counter);
    };
    try {
        for (; depth < parts.size(); ++depth) {
            bool last = depth + 1 == parts.size();
            std::optional<int32_t> number;
            if (last && spec.number != nullptr) {
                number = *spec.number;
            } else {
                number = tree.take_number(*parent, parts[depth]);
            }
            // Parents may already be attached when the numbers run out, hence the undo before the
            // refusal.
            if (!number) {
                undo();
                return fail(ENOSPC, "no automatic number left");
            }
            auto entry = last ? make_entry(parts[depth], spec) : make_plain_node(parts[depth]);
            entry->number = *number;
            // The new entry becomes the parent for the next round. After the last round parent is
            // therefore the requested entry itself, which is what added receives.
            parent = &tree.attach(*parent, std::move(entry));
            if (first_created == nullptr) {
                first_created = parent;
            }
        }
    } catch (...) {
        // Building an entry can run out of memory halfway down the chain. The parents made so far
        // are taken out before the exception travels on to guarded(), which turns it into -1.
        undo();
        throw;
    }
    added = parent;
    return 0;
}

// Serves size queries and reads alike, with *len as the room on entry and the full size on return.
// For 10 bytes and room for 4, the first 4 are copied, *len becomes 10 and the call fails with
// ENOMEM, so the caller knows what to allocate. With a null buf only the size is reported, and
// that succeeds.
int copy_out(const void *data, size_t size, void *buf, size_t *len) {
    bool fits = size <= *len;
    // An empty source may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (buf != nullptr && size != 0) {
        std::memcpy(buf, data, fits ? size : *len);
    }
    *len = size;
    return buf == nullptr || fits ? 0 : fail(ENOMEM, "buffer too small");
}

}  // namespace

// Called while an exception is being handled, so it must not throw. If copying the text fails, the
// message is emptied so that no older one is taken for this failure.
void set_last_error(const char *message) noexcept {
    try {
        last_error = message;
    } catch (...) {
        last_error.clear();
    }
}

}  // namespace kelvo::sim

extern "C" {

// The pointer refers to this thread's own string and is good only until the next failure in the
// same thread; callers who need the text longer have to copy it.
const char *kelvo_sim_last_error(void) { return last_error.c_str(); }

int kelvo_sim_start(int (*interrupted)(void)) {
    // A false result is reported as an interruption. Whether the start itself broke is asked
    // separately, through kelvo_sim_start_error().
    return guarded([&] { return start_simulator(interrupted) ? 0 : fail(EINTR, "interrupted"); });
}

// Returns null when the simulator started properly. It cannot use guarded(), which returns an int,
// and so catches for itself and falls back on a literal that needs no memory.
const char *kelvo_sim_start_error(void) {
    try {
        Simulator &sim = simulator();
        return sim.broken ? sim.start_error.c_str() : nullptr;
    } catch (...) {
        return "the simulated kernel could not start: out of memory";
    }
}

int kelvo_sim_reset(void) {
    return guarded([] {
        Simulator &sim = simulator();
        if (sim.broken) {
            return fail(EIO, sim.start_error);
        }
        // Copied before the lock: the start tree never changes, and copying takes a while.
        return replace_tree(sim.start_tree().clone(), "", true);
    });
}

int kelvo_sim_clear(void) {
    // Installs an empty tree, which also drops the size faults tied to the old entries. The
    // machine's settings are kept.
    return guarded([] { return replace_tree(Tree(), "", false); });
}

int kelvo_sim_load(const char *text, size_t len) {
    return kelvo_sim_load_interruptible(text, len, nullptr);
}

int kelvo_sim_load_interruptible(const char *text, size_t len, int (*interrupted)(void)) {
    return guarded([&] {
        if (text == nullptr && len != 0) {
            return fail(EINVAL, "no text");
        }
        kelvo::treefile::ReadFailure failure;
        // Parsing happens before the lock is taken, so a long text does not hold up other threads.
        // Null text with length 0 is allowed and stands for an empty text.
        auto tree = kelvo::treefile::parse_tree(std::string_view(text != nullptr ? text : "", len),
                                                failure, {{}, interrupted});
        // Must be tested before the tree is handed on; otherwise an interruption would be reported
        // as malformed text with EINVAL.
        if (failure.interrupted) {
            return fail(EINTR, "interrupted");
        }
        return replace_tree(std::move(tree), failure.message, false);
    });
}

int kelvo_sim_save(char *buf, size_t *len) {
    return guarded([&] {
        if (len == nullptr) {
            return fail(EINVAL, "no length");
        }
        std::string text;
        // Only the text is made under the lock; copying it out needs no lock. Callers usually ask
        // for the size first, and if the tree grows in between, the second call fails with ENOMEM
        // and gives the new size.
        if (reading([&](Simulator &sim) {
                return text = kelvo::treefile::save_tree(sim.tree), 0;
            }) != 0) {
            return -1;
        }
        return copy_out(text.data(), text.size(), buf, len);
    });
}

int kelvo_sim_add_with_label(const char *name, int kind, uint32_t flags, const char *format,
                             const char *description, const char *label, const void *value,
                             size_t len, const int32_t *number, size_t capacity, int *mib,
                             size_t *miblen) {
    return guarded([&] {
        auto parts = checked_name(name);
        if (!parts) {
            return fail(EINVAL, "malformed name");
        }
        // A negative kind becomes a very large unsigned number here, which is_kind() then refuses.
        NewEntry spec{static_cast<uint32_t>(kind),
                      flags,
                      format,
                      description,
                      label,
                      static_cast<const unsigned char *>(value),
                      len,
                      number,
                      capacity};
        if (std::string problem = check_new_entry(spec); !problem.empty()) {
            return fail(EINVAL, problem);
        }
        return changing([&](Simulator &sim) {
            Entry *added = nullptr;
            if (add_entry(sim, *parts, spec, added) != 0) {
                return -1;
            }
            // Worked out only after the entry is attached, since its own number and those of new
            // parents may have been chosen automatically.
            const auto numeric = Tree::numeric_name(*added);
            if (mib != nullptr) {
                std::copy(numeric.components, numeric.components + numeric.length, mib);
            }
            if (miblen != nullptr) {
                *miblen = numeric.length;
            }
            return 0;
        });
    });
}

int kelvo_sim_add(const char *name, int kind, uint32_t flags, const char *format,
                  const char *description, const void *value, size_t len, const int32_t *number,
                  size_t capacity, int *mib, size_t *miblen) {
    return kelvo_sim_add_with_label(name, kind, flags, format, description, nullptr, value, len,
                                    number, capacity, mib, miblen);
}

int kelvo_sim_remove(const char *name) {
    return guarded([&] {
        return changing([&](Simulator &sim) {
            int result = 0;
            Entry *entry = find_entry(sim, name, result);
            if (entry != nullptr) {
                // Takes the whole subtree with it, along with the size faults of every entry in
                // it.
                sim.remove_entry(*entry);
            }
            return result;
        });
    });
}

// Reads the stored bytes directly, without going through a handler, so looking at a counter this
// way does not advance it.
int kelvo_sim_raw(const char *name, void *buf, size_t *len) {
    return guarded([&] {
        if (len == nullptr) {
            return fail(EINVAL, "no length");
        }
        return reading([&](Simulator &sim) {
            int result = 0;
            Entry *entry = find_stored_entry(sim, name, result);
            if (entry == nullptr) {
                return result;
            }
            return copy_out(entry->value.data(), entry->value.size(), buf, len);
        });
    });
}

// Replaces the stored bytes as the kernel itself would: the entry's writable flag, the uid and the
// securelevel are not consulted, and the length is not checked against the kind.
int kelvo_sim_set_raw(const char *name, const void *data, size_t len) {
    return guarded([&] {
        if (data == nullptr && len != 0) {
            return fail(EINVAL, "no data");
        }
        return changing([&](Simulator &sim) {
            int result = 0;
            Entry *entry = find_stored_entry(sim, name, result);
            if (entry == nullptr) {
                return result;
            }
            if (sim.state && entry->handler == Handler::counter) {
                return fail(EINVAL, std::string(name) +
                                        " is a counter; a state file does not keep its count");
            }
            // Counts as an allocation for kelvo_sim_fail_allocation(). The new value is complete
            // before the swap, which cannot throw, so running out of memory leaves the old value
            // in place.
            allocation_checkpoint();
            auto *bytes = static_cast<const unsigned char *>(data);
            Bytes value(bytes, bytes + len);
            entry->value.swap(value);
            // Capacity only grows. At capacity 8 a value of 12 bytes raises it to 12, and a later
            // one of 3 bytes leaves it at 12.
            if (entry->kind() == kelvo::kKindString) {
                entry->capacity = std::max(entry->capacity, len);
            }
            return 0;
        });
    });
}

// The uid belongs to this simulator and not to the tree, so it is set under the lock without being
// saved to the shared state.
int kelvo_sim_set_uid(uint32_t uid) {
    return guarded([&] { return locked([&](Simulator &sim) { return sim.uid = uid, 0; }); });
}

// May lower the level too, unlike a write through the securelevel handler, which refuses any value
// below the current one.
int kelvo_sim_set_securelevel(int level) {
    return guarded(
        [&] { return locked([&](Simulator &sim) { return sim.securelevel = level, 0; }); });
}

int kelvo_sim_fail(const char *op, int err, uint64_t after, uint64_t times) {
    return guarded([&] {
        auto index = checked_op(op);
        if (!index) {
            return fail(EINVAL, "unknown operation");
        }
        if (err < 0) {
            return fail(EINVAL, "errno must not be negative");
        }
        return locked([&](Simulator &sim) {
            constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
            // The rule counts from now, whereas calls[] counts from the start or last reset. With
            // 5 calls done, after 2 and times 3, first is 8 and last is 10: two more calls pass,
            // then three fail.
            uint64_t done = sim.calls[*index];
            FaultRule &rule = sim.faults[*index];
            // Zero times switches the rule off. So does an after so large that first would pass
            // the end of the counter; first may then wrap, but an inactive rule is not looked at.
            rule.active = times != 0 && after < kMax - done;
            rule.error = err;
            rule.first = done + after + 1;
            // A very large times would overflow the sum, so the range is cut off at the highest
            // count, which means failing for good.
            rule.last = times > kMax - rule.first ? kMax : rule.first + times - 1;
            return 0;
        });
    });
}

int kelvo_sim_overreport(const char *name, size_t extra) {
    return guarded([&] {
        // Size faults are kept beside the tree and not in it, so this needs the latest tree to
        // find the entry but saves nothing.
        return reading([&](Simulator &sim) {
            int result = 0;
            Entry *entry = find_valued_entry(sim, name, result);
            if (entry != nullptr) {
                sim.size_faults_for(*entry).overreport = extra;
                // An extra of 0 switches the fault off; the record is then dropped unless a
                // pending growth still needs it.
                sim.forget_if_none(*entry);
            }
            return result;
        });
    });
}

int kelvo_sim_grow(const char *name, size_t extra) {
    return guarded([&] {
        return reading([&](Simulator &sim) {
            int result = 0;
            Entry *entry = find_valued_entry(sim, name, result);
            if (entry == nullptr) {
                return result;
            }
            // Growth works on stored bytes, so even a counter is refused here, although
            // kelvo_sim_raw() accepts one.
            if (entry->handler != Handler::none) {
                return fail(EINVAL, std::string(name) + " has a handler; only stored values grow");
            }
            sim.size_faults_for(*entry).grow_pending = extra;
            sim.forget_if_none(*entry);
            return 0;
        });
    });
}

int kelvo_sim_delay(const char *op, double seconds) {
    return guarded([&] {
        auto index = checked_op(op);
        if (!index) {
            return fail(EINVAL, "unknown operation");
        }
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. The upper limit of 3600 s is 3.6e12 ns, far inside int64_t.
        if (!(seconds >= 0 && seconds <= 3600)) {
            return fail(EINVAL, "delay must be 0 to 3600 s");
        }
        // The delays are atomic, so no lock is needed and a delay can be changed while another
        // call holds it.
        simulator().delay_ns[*index].store(static_cast<int64_t>(std::llround(seconds * 1e9)));
        return 0;
    });
}

int kelvo_sim_calls(uint64_t counts[KELVO_SIM_OP_COUNT]) {
    return guarded([&] {
        if (counts == nullptr) {
            return fail(EINVAL, "no counts");
        }
        return locked([&](Simulator &sim) {
            std::copy(sim.calls.begin(), sim.calls.end(), counts);
            return 0;
        });
    });
}

int kelvo_sim_fail_allocation(uint64_t nth) {
    // The flag is cleared before the countdown is armed; the other way round, a failure striking
    // in between would be wiped out.
    kelvo::treefile::allocation_failure_happened.store(false);
    kelvo::treefile::allocation_countdown.store(nth);
    return 0;
}

// Tells whether the failure armed by the last kelvo_sim_fail_allocation() has struck, so a test
// can raise nth until a run ends without one.
int kelvo_sim_allocation_failed(void) {
    return kelvo::treefile::allocation_failure_happened.load() ? 1 : 0;
}

}  // extern "C"
