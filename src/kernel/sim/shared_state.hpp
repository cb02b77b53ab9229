// A simulated host shared by several processes (KELVO_SIM_STATE): the tree in use
// follows the state file, and every change of the tree is saved into it. Without a
// state file these change nothing and always succeed. Everything here runs with the
// simulator's lock held.
#pragma once

#include "simulator.hpp"

namespace kelvo::sim {

// Gives the simulator its state file when KELVO_SIM_STATE names one; touches no file.
void name_shared_state(Simulator &sim);

// Starts the shared state, if the simulator has a state file: reads it, or creates it
// from the start tree when there is none. false, with error naming the variable and
// the file, when it can be neither.
bool start_shared_state(Simulator &sim, std::string &error);

// Brings the tree up to the state file when another process has saved a change.
// false, with error naming the file, when the file cannot be read or parsed.
bool catch_up(Simulator &sim, std::string &error);

// One change of the tree. With a state file: begin() takes the file's lock and brings
// the tree up to the latest state (not needed by a change that replaces the whole
// tree), commit() saves the tree into the file. When the change throws or cannot be
// saved, the tree in use is forgotten and read again from the file by the next call,
// so that a change that was not saved is never seen.
class StateChange {
public:
    StateChange(Simulator &sim, bool replaces_tree) : sim_(sim), replaces_tree_(replaces_tree) {}
    ~StateChange();
    StateChange(const StateChange &) = delete;
    StateChange &operator=(const StateChange &) = delete;

    bool begin(std::string &error);
    bool commit(std::string &error);
    // The change failed and, as every failing change does, changed nothing.
    void unchanged() { settled_ = true; }

private:
    Simulator &sim_;
    bool replaces_tree_;
    bool settled_ = false;
    std::optional<StateFile::Lock> lock_;
};

// Runs `change` as one change of the tree. `change` returns 0, or an error code
// after changing nothing. Returns its result, or EIO with error set when the state
// file cannot be read or saved (nothing has changed then).
template <class Change>
int change_tree(Simulator &sim, bool replaces_tree, std::string &error, Change &&change) {
    StateChange state(sim, replaces_tree);
    if (!state.begin(error)) {
        return EIO;
    }
    int result = change();
    if (result != 0) {
        state.unchanged();
        return result;
    }
    return state.commit(error) ? 0 : EIO;
}

}  // namespace kelvo::sim
