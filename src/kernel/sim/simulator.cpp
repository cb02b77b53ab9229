// The process's one simulator and its embedded default tree.
#include "simulator.hpp"

#include "default_tree.hpp"
#include "tree_parser.hpp"

namespace kelvo::sim {

namespace {

std::string &pristine_error() {
    static std::string error;
    return error;
}

}  // namespace

std::optional<Tree> parse_default_tree(std::string &error) {
    // Parsed once per process; every reset starts from a copy, which is far cheaper
    // than parsing the text again.
    static const std::optional<Tree> pristine = [] {
        std::string parse_error;
        auto tree = parse_tree(std::string_view(default_tree_text, default_tree_size), parse_error);
        if (!tree) pristine_error() = "default_tree.txt " + parse_error;
        return tree;
    }();
    if (!pristine) {
        error = pristine_error();
        return std::nullopt;
    }
    return pristine->clone();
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
