// The process's one simulator and the tree it starts with: the embedded default tree,
// or the file KELVO_SIM_TREE names; with KELVO_SIM_STATE, the shared state made from it.
#include "simulator.hpp"

#include "default_tree.hpp"
#include "shared_state.hpp"
#include "treefile/file.hpp"
#include "treefile/parser.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kelvo::sim {
namespace {

constexpr const char *kTreeVariable = "KELVO_SIM_TREE";

// The tree named by KELVO_SIM_TREE, its text kept in `sim`; nullopt and failure naming
// the file (and the line) when it cannot be read or parsed, or when `interrupted`
// stopped the reading.
std::optional<Tree> tree_from_variable(Simulator &sim, const std::string &path,
                                       treefile::ReadFailure &failure,
                                       treefile::InterruptCheck interrupted) {
    auto text = treefile::read_tree_file(path.c_str(), failure, interrupted);
    if (!text) {
        failure.message =
            std::string(kTreeVariable) + ": " + path + ": cannot read: " + failure.message;
        return std::nullopt;
    }
    sim.start_file_text = std::move(*text);
    sim.from_file = true;
    auto tree = treefile::parse_tree(sim.start_file_text, failure, {{}, interrupted});
    if (!tree) {
        failure.message = std::string(kTreeVariable) + ": " + path + ": " + failure.message;
    }
    return tree;
}

// Reads the start tree into sim, or why it cannot be read; false when `interrupted`
// stopped the reading.
bool load_start_tree(Simulator &sim, treefile::InterruptCheck interrupted) {
    const char *path = std::getenv(kTreeVariable);
    treefile::ReadFailure failure;
    std::optional<Tree> tree;
    if (path != nullptr && *path != '\0') {
        tree = tree_from_variable(sim, path, failure, interrupted);
    } else if (sim.state) {
        tree.emplace();  // the embedded tree is read only if the state is made from it
    } else if (!(tree = treefile::parse_tree(std::string_view(kDefaultTreeText, kDefaultTreeSize),
                                             failure))) {
        failure.message = "default_tree.txt " + failure.message;
    }
    if (failure.interrupted) {
        return false;
    }
    if (!tree) {
        // Never the embedded tree in place of the one asked for: nothing works instead.
        sim.broken = true;
        sim.start_error = failure.message;
        return true;
    }
    sim.tree = std::move(*tree);
    if (std::string error; !start_shared_state(sim, error)) {
        // Never the start tree in place of the state asked for either.
        sim.tree = Tree();
        sim.broken = true;
        sim.start_error = error;
    }
    return true;
}

// The started simulator, once there is one. Never destroyed: threads may still call in
// while the process exits.
std::atomic<Simulator *> started{nullptr};
// Held while a simulator is installed, and while simulator() reads the start tree, so
// that two threads using the library first do not both read it.
std::mutex start_mutex;

Simulator &install(std::unique_ptr<Simulator> fresh) {
    if (Simulator *sim = started.load(std::memory_order_acquire)) {
        return *sim;  // another start came first: `fresh` goes
    }
    started.store(fresh.release(), std::memory_order_release);
    return *started.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view start_text(const Simulator &sim) {
    if (sim.from_file) {
        return sim.start_file_text;
    }
    return std::string_view(kDefaultTreeText, kDefaultTreeSize);
}

const Tree &Simulator::start_tree() {
    std::lock_guard<std::mutex> lock(start_tree_mutex);
    if (!start_tree_) {
        treefile::ReadFailure failure;
        start_tree_ = treefile::parse_tree(start_text(*this), failure);
        if (!start_tree_) {
            // The same text was read at start: only a fault in the simulator gets here.
            throw std::logic_error("the start tree no longer reads: " + failure.message);
        }
    }
    return *start_tree_;
}

Simulator &simulator() {
    if (Simulator *sim = started.load(std::memory_order_acquire)) {
        return *sim;
    }
    std::lock_guard lock(start_mutex);
    if (Simulator *sim = started.load(std::memory_order_acquire)) {
        return *sim;
    }
    auto sim = std::make_unique<Simulator>();
    name_shared_state(*sim);
    load_start_tree(*sim, nullptr);
    return install(std::move(sim));
}

bool start_simulator(treefile::InterruptCheck interrupted) {
    if (started.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    // Read without the lock: the check may run code (a signal handler) that uses the
    // simulator, and so starts it, meanwhile.
    auto sim = std::make_unique<Simulator>();
    name_shared_state(*sim);
    if (!load_start_tree(*sim, interrupted)) {
        return false;
    }
    std::lock_guard lock(start_mutex);
    install(std::move(sim));
    return true;
}

}  // namespace kelvo::sim
