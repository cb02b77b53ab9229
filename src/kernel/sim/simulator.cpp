// The process's one simulator and its embedded default tree.
#include "simulator.hpp"

#include "default_tree.hpp"
#include "tree_parser.hpp"

namespace kelvo::sim {

std::optional<Tree> parse_default_tree(std::string &error) {
    auto tree = parse_tree(std::string_view(default_tree_text, default_tree_size), error);
    if (!tree) error = "default_tree.txt " + error;
    return tree;
}

Simulator &simulator() {
    // Never destroyed: threads may still call in while the process exits.
    static Simulator *instance = [] {
        auto *sim = new Simulator;
        std::string error;
        if (auto tree = parse_default_tree(error)) sim->tree = std::move(*tree);
        return sim;
    }();
    return *instance;
}

}  // namespace kelvo::sim
