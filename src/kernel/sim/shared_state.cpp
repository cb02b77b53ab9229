// The simulated host that several processes share through a state file.
#include "shared_state.hpp"

#include "treefile/parser.hpp"
#include "treefile/writer.hpp"

#include <cstdlib>

namespace kelvo::sim {
namespace {

constexpr const char *kStateVariable = "KELVO_SIM_STATE";

std::string state_error(const StateFile &file, const std::string &problem) {
    return std::string(kStateVariable) + ": " + file.shown_path() + ": " + problem;
}

// A file holding the start tree, for a state file that does not exist. The caller
// holds the lock, or it is taken here; then another process may have made the file
// meanwhile, and that one is read instead.
std::optional<StateVersion> create(Simulator &sim, bool lock_held, std::string &error) {
    StateFile &file = *sim.state;
    std::optional<StateFile::Lock> lock;
    if (!lock_held) {
        lock.emplace(file, error);
        if (!*lock) {
            return std::nullopt;
        }
        bool missing = false;
        auto version = file.read(missing, error);
        if (version || !missing) {
            return version;
        }
    }
    std::string text = treefile::save_tree(sim.start_tree());
    auto version = file.write(text, error);
    if (version) {
        version->text = std::move(text);
    }
    return version;
}

// Makes the state file's tree the tree in use.
bool reload(Simulator &sim, bool lock_held, std::string &error) {
    StateFile &file = *sim.state;
    bool missing = false;
    std::string problem;
    auto version = file.read(missing, problem);
    if (!version && missing) {
        version = create(sim, lock_held, problem);
    }
    if (!version) {
        error = state_error(file, problem);
        return false;
    }
    treefile::ReadFailure failure;
    auto tree = treefile::parse_tree(version->text, failure);
    if (!tree) {
        error = state_error(file, failure.message);
        return false;
    }
    sim.follow_state(std::move(*tree));
    file.adopt(std::move(*version));
    return true;
}

}  // namespace

void name_shared_state(Simulator &sim) {
    const char *path = std::getenv(kStateVariable);
    if (path != nullptr && *path != '\0') {
        sim.state = std::make_unique<StateFile>(path);
    }
}

bool start_shared_state(Simulator &sim, std::string &error) {
    return !sim.state || reload(sim, false, error);
}

bool catch_up(Simulator &sim, std::string &error) {
    if (!sim.state || sim.state->is_current()) {
        return true;
    }
    return reload(sim, false, error);
}

bool StateChange::begin(std::string &error) {
    if (!sim_.state) {
        return true;
    }
    StateFile &file = *sim_.state;
    std::string problem;
    lock_.emplace(file, problem);
    if (!*lock_) {
        settled_ = true;
        error = state_error(file, problem);
        return false;
    }
    // A change starts from the latest state, and never from a tree changed here by
    // anything but a change (an injected growth).
    bool stale = !file.is_current() || file.changed_here();
    if (!replaces_tree_ && stale && !reload(sim_, true, error)) {
        settled_ = true;
        return false;
    }
    return true;
}

bool StateChange::commit(std::string &error) {
    if (!sim_.state) {
        return true;
    }
    StateFile &file = *sim_.state;
    std::string problem;
    auto version = file.write(treefile::save_tree(sim_.tree), problem);
    settled_ = true;
    if (!version) {
        file.forget();
        error = state_error(file, problem);
        return false;
    }
    file.adopt(std::move(*version));
    return true;
}

StateChange::~StateChange() {
    if (sim_.state && !settled_) {
        sim_.state->forget();  // the change threw: the tree in use may hold part of it
    }
}

}  // namespace kelvo::sim
