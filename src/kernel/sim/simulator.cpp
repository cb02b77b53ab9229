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

// The tree named by KELVO_SIM_TREE; nullopt and error naming the file (and the line)
// when it cannot be read or parsed.
std::optional<Tree> tree_from_variable(const std::string &path, std::string &error) {
    std::string problem;
    auto text = read_file(path, problem);
    if (!text) {
        error = std::string(kTreeVariable) + ": " + path + ": cannot read: " + problem;
        return std::nullopt;
    }
    auto tree = treefile::parse_tree(*text, problem);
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
        tree = tree_from_variable(path, error);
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
    sim.start_tree = std::move(*tree);
    if (!start_shared_state(sim, error)) {
        sim.broken = true;  // never the start tree in place of the state asked for
        sim.start_error = error;
        return;
    }
    if (!sim.state) {
        sim.tree = sim.start_tree.clone();
    }
}

}  // namespace

Simulator &simulator() {
    // Never destroyed: threads may still call in while the process exits.
    static Simulator *instance = [] {
        auto sim = std::make_unique<Simulator>();
        load_start_tree(*sim);
        return sim.release();
    }();
    return *instance;
}

}  // namespace kelvo::sim
