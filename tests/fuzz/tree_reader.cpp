// libFuzzer target: the tree-file reader on any input, under AddressSanitizer and
// UndefinedBehaviorSanitizer (built by CMakeLists.txt beside it; scripts/test-all runs
// it for a fixed time on the seed corpus in corpus/).
//
// A text the reader accepts must also go round: the canonical text of its tree reads
// back to a tree whose canonical text is the same.
#include "treefile/parser.hpp"
#include "treefile/writer.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// The bounds a fuzzed text is read within: the real ones but smaller, so that each
// input takes milliseconds and the fuzzer spends its time on the reader's cases, not on
// the largest files (whose bounds the test suite checks).
kelvo::treefile::ParseOptions fuzzing_options() {
    kelvo::treefile::ParseOptions options;
    options.limits.lines = 20000;
    options.limits.repetitions = 20000;
    options.limits.text_bytes = size_t{4} << 20;
    options.limits.held_bytes = size_t{4} << 20;
    return options;
}

// Asked as the reader would ask a signal check: never stops it, but is called.
int never_interrupted() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kelvo::treefile;
    ParseOptions options = fuzzing_options();
    options.interrupted = never_interrupted;
    ReadFailure failure;
    const std::optional<Tree> tree =
        parse_tree(std::string_view(reinterpret_cast<const char *>(data), size), failure, options);
    if (!tree) {
        if (failure.message.empty() || failure.interrupted) {
            std::abort();  // every refusal says why
        }
        return 0;
    }
    const std::string saved = save_tree(*tree);
    const std::optional<Tree> again = parse_tree(saved, failure, options);
    if (!again || save_tree(*again) != saved) {
        std::abort();  // the canonical text does not go round
    }
    return 0;
}
