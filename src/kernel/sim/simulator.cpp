// The process's one simulator and the tree it starts with: the embedded default tree,
// or the file KELVO_SIM_TREE names; with KELVO_SIM_STATE, the shared state made from it.
#include "simulator.hpp"

#include "default_tree.hpp"
#include "shared_state.hpp"
#include "treefile/parser.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo::sim {
namespace {

constexpr const char *kTreeVariable = "KELVO_SIM_TREE";

std::optional<std::string> read_file(const std::string &path, std::string &error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return std::move(text).str();
}

// The tree named by KELVO_SIM_TREE, its text kept in `sim`; nullopt and error naming the
// file (and the line) when it cannot be read or parsed.
std::optional<Tree> tree_from_variable(Simulator &sim, const std::string &path,
                                       std::string &error) {
    std::string problem;
    auto text = read_file(path, problem);
    if (!text) {
        error = std::string(kTreeVariable) + ": " + path + ": cannot read: " + problem;
        return std::nullopt;
    }
    sim.start_file_text = std::move(*text);
    sim.from_file = true;
    auto tree = treefile::parse_tree(sim.start_file_text, problem);
    if (!tree) {
        error = std::string(kTreeVariable) + ": " + path + ": " + problem;
    }
    return tree;
}

void load_start_tree(Simulator &sim) {
    const char *path = std::getenv(kTreeVariable);
    std::string error;
    std::optional<Tree> tree;
    if (path != nullptr && *path != '\0') {
        tree = tree_from_variable(sim, path, error);
    } else if (sim.state) {
        tree.emplace();  // the embedded tree is read only if the state is made from it
    } else if (!(tree = treefile::parse_tree(std::string_view(kDefaultTreeText, kDefaultTreeSize),
                                             error))) {
        error = "default_tree.txt " + error;
    }
    if (!tree) {
        // Never the embedded tree in place of the one asked for: nothing works instead.
        sim.broken = true;
        sim.start_error = error;
        return;
    }
    sim.tree = std::move(*tree);
    if (!start_shared_state(sim, error)) {
        // Never the start tree in place of the state asked for either.
        sim.tree = Tree();
        sim.broken = true;
        sim.start_error = error;
    }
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
        std::string error;
        start_tree_ = treefile::parse_tree(start_text(*this), error);
        if (!start_tree_) {
            // The same text was read at start: only a fault in the simulator gets here.
            throw std::logic_error("the start tree no longer reads: " + error);
        }
    }
    return *start_tree_;
}

Simulator &simulator() {
    // Never destroyed: threads may still call in while the process exits.
    static Simulator *instance = [] {
        auto sim = std::make_unique<Simulator>();
        name_shared_state(*sim);
        load_start_tree(*sim);
        return sim.release();
    }();
    return *instance;
}

}  // namespace kelvo::sim
