// Reads the tree file format described in python/kelvo/TREE_FORMAT.md.
//
// A tree file may come from another host, so nothing in it may make the reader crash,
// hang or take the machine's memory: repeats are expanded by a loop with a stack of
// its own (no recursion), every bound of Limits is checked before the work it guards,
// and the caller's interruption check is asked as the lines go by.
#include "treefile/parser.hpp"

#include "kernel/records.hpp"
#include "treefile/errno_names.hpp"
#include "treefile/words.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace kelvo::treefile {
namespace {

struct ParseError {
    std::string message;
};

// Thrown when the caller's check asks to stop.
struct Interrupted {};

struct Token {
    std::string key;  // "label" for label="...": an option word with a quoted value
    std::string text;
    bool quoted = false;
};

constexpr size_t kColumns = 7;
constexpr size_t kOptions = 2;  // cap= and label=, each at most once
constexpr size_t kMaxZeroBytes = 1 << 20;
// How far apart the interruption check is asked, in lines and in bytes of line text.
constexpr size_t kLinesBetweenChecks = 4096;
constexpr size_t kBytesBetweenChecks = 1 << 20;
// The most bytes of a column an error message repeats.
constexpr size_t kExcerptBytes = 48;

std::string mib_text(size_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes) + " bytes";
}

// Text from the file as an error message repeats it: cut short, and with control
// characters (C0, DEL and UTF-8's C1) as \xHH, so that a message cannot move a
// terminal's cursor or forge lines.
std::string excerpt(std::string_view text) {
    const bool cut = text.size() > kExcerptBytes;
    text = text.substr(0, kExcerptBytes);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            const size_t count = c1 ? 2 : 1;
            for (size_t k = 0; k < count; ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += hex;
            }
            i += count - 1;
        } else {
            out += text[i];
        }
    }
    return cut ? out + "..." : out;
}

// The bytes the entries may still hold: values, names, formats, descriptions, labels.
class HeldBytes {
public:
    explicit HeldBytes(size_t limit) : left_(limit), limit_(limit) {}

    // Counts `bytes` about to be stored; refuses them when they go beyond the bound.
    void take(size_t bytes) {
        if (bytes > left_) {
            throw ParseError{"the entries would hold more than " + mib_text(limit_) +
                             ", the most a tree file may expand to"};
        }
        left_ -= bytes;
    }

private:
    size_t left_;
    size_t limit_;
};

std::string_view trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The first word of a line, as the first column would be read.
std::string_view first_word(std::string_view text) {
    text = trim(text);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    return text.substr(0, end);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the escape whose letter is at text[i]; leaves i on its last character.
char unescape(std::string_view text, size_t &i) {
    switch (text[i]) {
        case '"': return '"';
        case '\\': return '\\';
        case 'n': return '\n';
        case 't': return '\t';
        case 'x': {
            int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw ParseError{"\\x needs two hex digits"};
            }
            i += 2;
            return static_cast<char>(high * 16 + low);
        }
        default: throw ParseError{"unknown escape \\" + excerpt(text.substr(i, 1))};
    }
}

// Reads the quoted text that starts at text[i] (the opening quote) into `out`; leaves i
// after the closing quote.
void read_quoted(std::string_view text, size_t &i, std::string &out) {
    out.clear();
    for (++i;; ++i) {
        // The text up to the next quote or escape, in one piece.
        const size_t start = i;
        while (i < text.size() && text[i] != '"' && text[i] != '\\') {
            ++i;
        }
        if (i == text.size()) {
            throw ParseError{"unterminated quoted text"};
        }
        out.append(text.substr(start, i - start));
        if (text[i] == '"') {
            break;
        }
        if (++i == text.size()) {
            throw ParseError{"unterminated quoted text"};
        }
        out += unescape(text, i);
    }
    ++i;
    if (i < text.size() && !is_blank(text[i])) {
        throw ParseError{"a quoted text must end its column"};
    }
}

// The columns of a line into `tokens`, at most `most` of them: a column costs far more
// memory than its text, and no line needs more than a bound its reader knows. The
// tokens of the line before are written over in place, so that reading a tree
// allocates for its entries and hardly for its lines. True when columns were left
// unread.
bool tokenize(std::string_view text, size_t most, std::vector<Token> &tokens) {
    size_t count = 0;
    size_t i = 0;
    while (true) {
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        if (i == text.size() || count == most) {
            tokens.resize(count);
            return i < text.size();
        }
        if (count == tokens.size()) {
            tokens.emplace_back();
        }
        Token &token = tokens[count++];
        token.key.clear();
        token.quoted = false;
        if (text[i] == '"') {
            token.quoted = true;
            read_quoted(text, i, token.text);
        } else {
            // A bare word, taken whole once its end is found (every tree is read at
            // start-up); a quote after `key=` starts a quoted value.
            const size_t start = i;
            bool keyed = false;
            while (i < text.size() && !is_blank(text[i])) {
                if (text[i] == '"' && i - start > 1 && text[i - 1] == '=') {
                    keyed = true;
                    break;
                }
                ++i;
            }
            if (keyed) {
                token.key.assign(text.substr(start, i - start - 1));
                token.quoted = true;
                read_quoted(text, i, token.text);
            } else {
                token.text.assign(text.substr(start, i - start));
            }
        }
    }
}

// A repeat's variable: the text that stands for it, "{VAR}", and its current word.
struct Variable {
    std::string pattern;
    std::string value;
};

// Replaces each occurrence of `variable`'s pattern in `text` by its value, into `out`;
// at most `room` bytes.
void replace_all(const std::string &text, const Variable &variable, size_t room, std::string &out) {
    out.clear();
    size_t from = 0;
    for (size_t at = text.find(variable.pattern); at != std::string::npos;
         at = text.find(variable.pattern, from)) {
        if (out.size() + (at - from) + variable.value.size() > room) {
            throw ParseError{"too long once {VAR} is replaced"};
        }
        out.append(text, from, at - from);
        out += variable.value;
        from = at + variable.pattern.size();
    }
    if (out.size() + (text.size() - from) > room) {
        throw ParseError{"too long once {VAR} is replaced"};
    }
    out.append(text, from, std::string::npos);
}

// `text` with each {VAR} replaced by its current word, the innermost repeat's first
// (a word may itself hold an outer {VAR}), into `out`; at most `room` bytes. `scratch`
// is a buffer of the caller's.
void substitute(std::string_view text, const std::vector<Variable> &variables, size_t room,
                std::string &out, std::string &scratch) {
    if (text.size() > room) {
        throw ParseError{"too long once {VAR} is replaced"};
    }
    out.assign(text);
    for (auto it = variables.rbegin(); it != variables.rend(); ++it) {
        if (out.find(it->pattern) != std::string::npos) {
            replace_all(out, *it, room, scratch);
            out.swap(scratch);
        }
    }
}

// An integer as sign and magnitude: decimal or 0x hex, with an optional minus.
std::pair<bool, uint64_t> parse_integer(std::string_view text) {
    const std::string_view written = text;
    bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw ParseError{"not an integer: " + excerpt(written)};
    }
    return {negative, magnitude};
}

void append_integer(std::string_view text, size_t width, Bytes &out) {
    auto [negative, magnitude] = parse_integer(text);
    if (!pack_integer(negative, magnitude, width, out)) {
        throw ParseError{excerpt(text) + " does not fit in " + std::to_string(width) + " bytes"};
    }
}

// Calls `visit` with each item of a comma list, in order, without storing them.
template <typename Visit>
void for_each_item(std::string_view text, Visit &&visit) {
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        visit(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return;
        }
        start = comma + 1;
    }
}

size_t count_items(std::string_view text) {
    size_t count = 1;
    for (char c : text) {
        count += c == ',';
    }
    return count;
}

// Stores the integer `text` in `field` of `record`, which has all its bytes.
void put_field(std::string_view text, const records::Field &field, Bytes &record) {
    Bytes packed;
    append_integer(text, field.width, packed);
    std::copy(packed.begin(), packed.end(), record.begin() + field.offset);
}

// A load average given as 0.52 is scaled by fscale; a bare integer is taken as already
// scaled.
void put_load(std::string_view text, const records::Field &field, int64_t fscale, Bytes &record) {
    if (text.find('.') == std::string_view::npos) {
        return put_field(text, field, record);
    }
    double load = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), load);
    if (ec != std::errc() || end != text.data() + text.size() || !(load >= 0)) {
        throw ParseError{"not a load average: " + excerpt(text)};
    }
    // A scale of zero or below gives no fixed-point load but 0.
    double scaled = std::round(load * static_cast<double>(fscale));
    if (!(scaled >= 0 && scaled <= 4294967295.0)) {
        throw ParseError{"load average does not fit in 4 bytes once scaled: " + excerpt(text)};
    }
    static_assert(records::loadavg::kLoad1.width == sizeof(uint32_t));
    uint32_t fixed = static_cast<uint32_t>(scaled);
    std::memcpy(record.data() + field.offset, &fixed, sizeof fixed);
}

// The records a tree file builds by name, as clockinfo(...): one value per field, in
// the order of the structure.
constexpr std::pair<std::string_view, const records::Layout *> kRecordBuilders[] = {
    {"clockinfo", &records::kClockinfo},
    {"timeval", &records::kTimeval},
    {"loadavg", &records::kLoadavg},
};

std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    for_each_item(text, [&](std::string_view part) { parts.push_back(part); });
    return parts;
}

Bytes build_fields(std::string_view builder, const records::Layout &layout,
                   std::string_view inside) {
    const size_t count = inside.empty() ? 0 : count_items(inside);
    if (count != layout.fields.size()) {
        throw ParseError{std::string(builder) + " takes " + std::to_string(layout.fields.size()) +
                         " values"};
    }
    const std::vector<std::string_view> args = split_commas(inside);
    Bytes out(layout.size, 0);
    if (&layout == &records::kLoadavg) {
        // The loads are scaled by the last value, the scale.
        using records::loadavg::kScale;
        put_field(args[3], kScale, out);
        int64_t fscale;
        static_assert(kScale.width == sizeof fscale);
        std::memcpy(&fscale, out.data() + kScale.offset, sizeof fscale);
        for (size_t i = 0; i < 3; ++i) {
            put_load(args[i], layout.fields[i], fscale, out);
        }
        return out;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        put_field(args[i], layout.fields[i], out);
    }
    return out;
}

Bytes build_record(std::string_view builder, std::string_view inside, HeldBytes &held) {
    for (const auto &[name, layout] : kRecordBuilders) {
        if (builder == name) {
            held.take(layout->size);
            return build_fields(builder, *layout, inside);
        }
    }
    Bytes out;
    if (builder == "pagesizes") {
        const size_t width = kind_info(kKindUlong).width;
        if (!inside.empty()) {
            const size_t count = count_items(inside);
            held.take(count > SIZE_MAX / width ? SIZE_MAX : count * width);
            out.reserve(count * width);
            for_each_item(inside, [&](std::string_view arg) { append_integer(arg, width, out); });
        }
    } else if (builder == "zero") {
        if (inside.empty() || count_items(inside) != 1) {
            throw ParseError{"zero takes 1 values"};
        }
        auto [negative, count] = parse_integer(inside);
        if (negative || count > kMaxZeroBytes) {
            throw ParseError{"bad zero() size"};
        }
        held.take(count);
        out.resize(count, 0);
    } else {
        throw ParseError{"unknown record builder " + excerpt(builder)};
    }
    return out;
}

Bytes parse_hex(std::string_view digits, HeldBytes &held) {
    if (digits.size() % 2 != 0) {
        throw ParseError{"odd number of hex digits"};
    }
    held.take(digits.size() / 2);
    Bytes out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) {
            throw ParseError{"bad hex digits"};
        }
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return out;
}

Bytes parse_opaque(std::string_view text, HeldBytes &held) {
    if (text.starts_with("hex:")) {
        return parse_hex(text.substr(4), held);
    }
    size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') {
        throw ParseError{"opaque values are hex:... or a record builder"};
    }
    std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    return build_record(text.substr(0, open), inside, held);
}

uint32_t flags_column(const Token &token) {
    uint32_t flags = 0;
    std::string problem;
    if (token.quoted) {
        throw ParseError{"flags are not quoted"};
    }
    if (!parse_flags(token.text, flags, problem)) {
        throw ParseError{excerpt(problem)};
    }
    return flags;
}

// A quoted text that the kernel keeps as a C string: no NUL inside.
const std::string &c_text(const Token &token, const char *what) {
    if (token.text.find('\0') != std::string::npos) {
        throw ParseError{std::string(what) + " must not contain NUL"};
    }
    return token.text;
}

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return std::numeric_limits<uint64_t>::max();
    }
    return a * b;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// What one @for header repeats: a list of words, or the numbers first..first+count-1.
struct LoopWords {
    std::vector<std::string> words;
    uint64_t first = 0;
    uint64_t count = 0;  // how many times the block runs; at least 1
    bool numbers = false;

    std::string word(uint64_t index) const {
        return numbers ? std::to_string(first + index) : words[index];
    }
};

// The columns of a @for line: `@for VAR in` and the words, at most as many as a range
// may count.
std::vector<Token> loop_tokens(std::string_view line, const Limits &limits) {
    constexpr size_t kBeforeWords = 3;
    std::vector<Token> tokens;
    if (tokenize(line, saturating_add(kBeforeWords, limits.range_numbers), tokens)) {
        throw ParseError{"@for takes at most " + std::to_string(limits.range_numbers) + " words"};
    }
    return tokens;
}

// Reads `@for VAR in A..B` or `@for VAR in WORD...`. A range counts up from A to B
// inclusive, so that B = 2**64-1 ends the repeat instead of wrapping around.
LoopWords loop_words(const std::vector<Token> &tokens, const Limits &limits) {
    if (tokens.size() < 4 || tokens[2].text != "in") {
        throw ParseError{"expected @for VAR in A..B or @for VAR in WORD..."};
    }
    // A name without braces is found in a line in one pass; "{{" could make each
    // search go over the line again and again.
    if (tokens[1].text.find_first_of("{}") != std::string::npos) {
        throw ParseError{"a @for variable's name may not hold { or }"};
    }
    LoopWords loop;
    size_t dots = tokens[3].text.find("..");
    if (tokens.size() == 4 && dots != std::string::npos) {
        auto [neg_a, a] = parse_integer(std::string_view(tokens[3].text).substr(0, dots));
        auto [neg_b, b] = parse_integer(std::string_view(tokens[3].text).substr(dots + 2));
        if (neg_a || neg_b || b < a || b - a >= limits.range_numbers) {
            throw ParseError{"bad @for range: A..B needs 0 <= A <= B and at most " +
                             std::to_string(limits.range_numbers) + " numbers"};
        }
        loop.numbers = true;
        loop.first = a;
        loop.count = b - a + 1;
    } else {
        for (size_t i = 3; i < tokens.size(); ++i) {
            loop.words.push_back(tokens[i].text);
        }
        loop.count = loop.words.size();
    }
    return loop;
}

class Parser {
public:
    Parser(std::string_view text, const ParseOptions &options)
        : text_(text), options_(options), held_(options.limits.held_bytes) {}

    Tree run() {
        split_lines();
        read_structure();
        expand();
        return std::move(tree_);
    }

    size_t current_line() const { return current_line_; }

private:
    enum class LineRole : unsigned char { other, repeat, end };

    // What is known of a @for block before it runs, kept at its @for line.
    struct Block {
        size_t end = 0;  // the index of its @end line
        // The least one repetition writes out (lines) and repeats (repetitions of the
        // blocks inside it), counting the blocks inside whose words are known.
        uint64_t least_lines = 0;
        uint64_t least_repetitions = 0;
    };

    // A block being repeated.
    struct Repeat {
        size_t header;  // the index of its @for line
        Block block;
        LoopWords loop;
        uint64_t done = 0;  // repetitions finished
    };

    void split_lines() {
        // Every line of the file is written out at least once, or starts or ends a
        // block that runs at least once: a file with more lines goes beyond a bound.
        const uint64_t most = saturating_add(options_.limits.lines,
                                             saturating_multiply(2, options_.limits.repetitions));
        size_t start = 0;
        while (start < text_.size()) {  // the newline that ends the last line starts none
            size_t end = text_.find('\n', start);
            if (end == std::string_view::npos) {
                end = text_.size();
            }
            current_line_ = lines_.size() + 1;
            if (lines_.size() >= most) {
                throw ParseError{"more lines than a tree file may have"};
            }
            lines_.push_back(text_.substr(start, end - start));
            start = end + 1;
        }
    }

    std::string too_many_lines() const {
        return "more than " + std::to_string(options_.limits.lines) +
               " lines once the repeats are written out, the most a tree file may hold";
    }

    std::string too_many_repetitions() const {
        return "blocks repeated more than " + std::to_string(options_.limits.repetitions) +
               " times in all, the most a tree file may repeat them";
    }

    // How many times a @for line repeats its block at least, read before its {VAR}s
    // are replaced: exact when it names none, else 1 (its words are known only when
    // it is reached).
    uint64_t least_runs(std::string_view header) const {
        if (header.find('{') != std::string_view::npos) {
            return 1;
        }
        try {
            return loop_words(loop_tokens(trim(header), options_.limits), options_.limits).count;
        } catch (const ParseError &) {
            return 1;  // reported when the line is reached
        }
    }

    // Matches each @for with its @end, refuses blocks nested too deep, and works out
    // the least that one repetition of each block writes out and repeats: the bounds
    // are then checked when a block starts, before its work.
    void read_structure() {
        roles_.assign(lines_.size(), LineRole::other);
        std::vector<size_t> open;  // the @for lines of the blocks around line i
        for (size_t i = 0; i < lines_.size(); ++i) {
            current_line_ = i + 1;
            const std::string_view word = first_word(lines_[i]);
            if (word == "@for") {
                if (open.size() == options_.limits.nesting) {
                    throw ParseError{"@for blocks nested more than " +
                                     std::to_string(options_.limits.nesting) + " deep"};
                }
                roles_[i] = LineRole::repeat;
                blocks_.emplace(i, Block{});
                open.push_back(i);
            } else if (word == "@end") {
                if (open.empty()) {
                    throw ParseError{"@end without @for"};
                }
                roles_[i] = LineRole::end;
                const size_t header = open.back();
                open.pop_back();
                Block &block = blocks_.at(header);
                block.end = i;
                if (!open.empty()) {
                    // Each repetition of the block around runs this one `runs` times.
                    Block &around = blocks_.at(open.back());
                    const uint64_t runs = least_runs(lines_[header]);
                    around.least_lines = saturating_add(
                        around.least_lines, saturating_multiply(runs, block.least_lines));
                    around.least_repetitions = saturating_add(
                        around.least_repetitions,
                        saturating_multiply(runs, saturating_add(1, block.least_repetitions)));
                }
            } else if (!open.empty()) {
                Block &around = blocks_.at(open.back());
                around.least_lines = saturating_add(around.least_lines, 1);
            }
        }
        if (!open.empty()) {
            current_line_ = open.front() + 1;
            throw ParseError{"@for without @end"};
        }
    }

    // Every line, each block's once per repetition, in order; the blocks being
    // repeated on a stack of their own.
    void expand() {
        size_t i = 0;
        while (true) {
            if (!repeats_.empty() && i == repeats_.back().block.end) {
                i = next_repetition(i);
                continue;
            }
            if (i == lines_.size()) {
                return;
            }
            if (roles_[i] == LineRole::repeat) {
                i = start_repeat(i);
            } else {
                read_line(i);
                ++i;
            }
        }
    }

    // Asks the caller's check every so many lines or bytes of text.
    void pace(size_t bytes) {
        lines_since_check_ += 1;
        bytes_since_check_ += bytes;
        if (lines_since_check_ >= kLinesBetweenChecks ||
            bytes_since_check_ >= kBytesBetweenChecks) {
            lines_since_check_ = bytes_since_check_ = 0;
            if (options_.interrupted != nullptr && options_.interrupted() != 0) {
                throw Interrupted{};
            }
        }
    }

    // Line i with its {VAR}s replaced, its text counted against the bound. The text is
    // in a buffer that the next line reuses.
    const std::string &expanded_line(size_t i) {
        current_line_ = i + 1;
        const size_t room = options_.limits.text_bytes - text_used_;
        std::string &text = line_;
        try {
            substitute(lines_[i], variables_, room == 0 ? 0 : room - 1, text, scratch_);
        } catch (const ParseError &) {
            throw ParseError{"more than " + mib_text(options_.limits.text_bytes) +
                             " of text once the repeats are written out, the most a tree "
                             "file may expand to"};
        }
        text_used_ += text.size() + 1;
        pace(text.size() + 1);
        return text;
    }

    size_t start_repeat(size_t header) {
        const std::vector<Token> tokens = loop_tokens(trim(expanded_line(header)), options_.limits);
        LoopWords loop = loop_words(tokens, options_.limits);
        const Block &block = blocks_.at(header);
        const uint64_t lines = saturating_multiply(loop.count, block.least_lines);
        const uint64_t repetitions =
            saturating_multiply(loop.count, saturating_add(1, block.least_repetitions));
        if (lines > options_.limits.lines - lines_used_) {
            throw ParseError{too_many_lines()};
        }
        if (repetitions > options_.limits.repetitions - repetitions_used_) {
            throw ParseError{too_many_repetitions()};
        }
        variables_.push_back({"{" + tokens[1].text + "}", loop.word(0)});
        repeats_.push_back({header, block, std::move(loop)});
        return header + 1;
    }

    // At the @end of the innermost block: where the lines go on from.
    size_t next_repetition(size_t end) {
        current_line_ = end + 1;
        if (++repetitions_used_ > options_.limits.repetitions) {
            throw ParseError{too_many_repetitions()};
        }
        pace(0);
        Repeat &repeat = repeats_.back();
        if (++repeat.done < repeat.loop.count) {
            variables_.back().value = repeat.loop.word(repeat.done);
            return repeat.header + 1;
        }
        repeats_.pop_back();
        variables_.pop_back();
        return end + 1;
    }

    void read_line(size_t i) {
        const std::string &text = expanded_line(i);
        if (++lines_used_ > options_.limits.lines) {
            throw ParseError{too_many_lines()};
        }
        std::string_view line = trim(text);
        if (line.empty() || line[0] == '#') {
            return;
        }
        // The columns, the options and one more: a third option is an error already.
        std::vector<Token> &tokens = tokens_;
        tokenize(line, kColumns + kOptions + 1, tokens);
        if (!tokens[0].quoted && (tokens[0].text == "@for" || tokens[0].text == "@end")) {
            throw ParseError{tokens[0].text + " cannot come from a {VAR}"};
        }
        add_entry(tokens);
    }

    // `path` is the parent's dotted name, `parts` its components.
    Entry &parent_of(std::string_view path, std::span<const std::string_view> parts) {
        if (parts.empty()) {
            return tree_.root();
        }
        // Entries mostly follow their siblings: the parent of the last entry is looked
        // up once, not again for each of its children.
        if (last_parent_ != nullptr && path == last_parent_path_) {
            return *last_parent_;
        }
        Entry *parent = tree_.find_components(parts);
        if (parent == nullptr) {
            throw ParseError{"the parent must come before its children"};
        }
        if (!parent->is_plain_node()) {
            throw ParseError{"the parent is not a plain node"};
        }
        last_parent_path_.assign(path);
        last_parent_ = parent;  // entries are only ever added while parsing
        return *parent;
    }

    int32_t number_under(Entry &parent, std::string_view name, const Token &token) {
        if (token.text == "auto" && !token.quoted) {
            auto number = tree_.take_number(parent, name);
            if (!number) {
                throw ParseError{"no automatic number left"};
            }
            return *number;
        }
        auto [negative, magnitude] = parse_integer(token.text);
        // A component is a signed 32-bit number.
        constexpr uint64_t kLargest = std::numeric_limits<int32_t>::max();
        if (magnitude > (negative ? kLargest + 1 : kLargest)) {
            throw ParseError{"number out of range"};
        }
        int32_t number = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                                  : static_cast<int32_t>(magnitude);
        if (parent.children.contains(number)) {
            throw ParseError{"number already used"};
        }
        if (&parent == &tree_.root() && number == 0) {
            throw ParseError{"0 at the top is reserved for meta queries"};
        }
        return number;
    }

    // @name, or @fails(ERRNAME) for an entry whose reads fail with that error.
    void parse_handler(std::string_view text, Entry &entry) {
        std::string_view name = text.substr(1, text.find('(') - 1);
        auto handler = handler_from_name(name);
        if (!handler) {
            throw ParseError{"unknown handler " + excerpt(text)};
        }
        if (!handler_fits_kind(*handler, entry.kind())) {
            throw ParseError{"handler does not fit the kind"};
        }
        std::string_view rest = text.substr(1 + name.size());
        if (*handler == Handler::fails) {
            if (rest.size() < 3 || rest.front() != '(' || rest.back() != ')') {
                throw ParseError{"expected @fails(ERRNAME)"};
            }
            std::string_view error_name = rest.substr(1, rest.size() - 2);
            auto error = errno_from_name(error_name);
            if (!error) {
                throw ParseError{"unknown error name " + excerpt(error_name)};
            }
            entry.handler_error = *error;
        } else {
            if (!rest.empty()) {
                throw ParseError{"unknown handler " + excerpt(text)};
            }
            const size_t width = kind_info(entry.kind()).width;
            held_.take(width);
            entry.value.assign(width, 0);
        }
        entry.handler = *handler;
    }

    void parse_integers(std::string_view text, Entry &entry) {
        const size_t width = kind_info(entry.kind()).width;
        const size_t count = count_items(text);
        held_.take(count > SIZE_MAX / width ? SIZE_MAX : count * width);
        entry.value.reserve(count * width);
        for_each_item(text,
                      [&](std::string_view item) { append_integer(item, width, entry.value); });
    }

    void parse_value(const Token &token, Entry &entry) {
        const uint32_t kind = entry.kind();
        if (!token.key.empty()) {
            throw ParseError{"expected a value, not an option"};
        }
        if (!token.quoted && token.text.starts_with("@")) {
            return parse_handler(token.text, entry);
        }
        bool none = !token.quoted && token.text == "-";
        if (!token.quoted && token.text.starts_with("hex:")) {
            if (kind == kKindNode) {
                throw ParseError{"a plain node has no value"};
            }
            entry.value = parse_hex(std::string_view(token.text).substr(4), held_);
            return;
        }
        if (kind == kKindString) {
            if (!none && !token.quoted) {
                throw ParseError{"string values are quoted, or hex:"};
            }
            const size_t size = none ? 0 : token.text.size();
            held_.take(size + 1);
            entry.value.reserve(size + 1);
            entry.value.assign(token.text.begin(),
                               token.text.begin() + static_cast<ptrdiff_t>(size));
            entry.value.push_back(0);
            return;
        }
        if (token.quoted) {
            throw ParseError{"quoted value for a kind that is not a string"};
        }
        if (none) {
            return;
        }
        if (kind == kKindNode) {
            throw ParseError{"a plain node has no value"};
        }
        if (kind == kKindOpaque) {
            entry.value = parse_opaque(token.text, held_);
            return;
        }
        parse_integers(token.text, entry);
    }

    static void parse_capacity(const Token &token, Entry &entry) {
        auto [negative, capacity] = parse_integer(std::string_view(token.text).substr(4));
        if (entry.kind() != kKindString) {
            throw ParseError{"cap= is for strings"};
        }
        if (negative || capacity < entry.value.size() || capacity > kMaxZeroBytes) {
            throw ParseError{"cap= smaller than the value"};
        }
        entry.capacity = capacity;
    }

    void parse_options(const std::vector<Token> &tokens, Entry &entry) {
        bool has_capacity = false;
        for (size_t i = kColumns; i < tokens.size(); ++i) {
            const Token &token = tokens[i];
            if (token.key.empty() && !token.quoted && token.text.starts_with("cap=")) {
                if (has_capacity) {
                    throw ParseError{"cap= given twice"};
                }
                parse_capacity(token, entry);
                has_capacity = true;
            } else if (token.key == "label") {
                if (entry.label) {
                    throw ParseError{"label= given twice"};
                }
                held_.take(token.text.size());
                entry.label = c_text(token, "a label");
            } else {
                throw ParseError{"unknown option '" +
                                 excerpt(token.key.empty() ? token.text : token.key) + "'"};
            }
        }
        if (!has_capacity && entry.kind() == kKindString) {
            entry.capacity = default_string_capacity(entry.value.size());
        }
    }

    static void check_columns(const std::vector<Token> &tokens) {
        if (tokens.size() < kColumns) {
            throw ParseError{"expected 7 columns"};
        }
        for (size_t i = 0; i < kColumns; ++i) {
            if (!tokens[i].key.empty()) {
                throw ParseError{"option " + excerpt(tokens[i].key) + "= before the 7th column"};
            }
        }
    }

    void add_entry(const std::vector<Token> &tokens) {
        check_columns(tokens);
        const std::string &name = c_text(tokens[0], "a name");
        auto parts = split_dotted(name, false);
        if (!parts) {
            throw ParseError{"malformed name '" + excerpt(tokens[0].text) + "'"};
        }
        // The parent's dotted name: everything before the last component and its dot.
        const std::string_view own = parts->back();
        const auto own_at = static_cast<size_t>(own.data() - name.data());
        const std::string_view path(name.data(), own_at == 0 ? 0 : own_at - 1);
        Entry &parent = parent_of(path, std::span(*parts).first(parts->size() - 1));
        if (parent.children_by_name.find(own) != parent.children_by_name.end()) {
            throw ParseError{"duplicate name"};
        }

        auto entry = new_entry();
        held_.take(parts->back().size());
        entry->name = std::string(parts->back());
        const uint32_t kind = kind_from_name(tokens[2].text);
        if (kind == 0 || tokens[2].quoted) {
            throw ParseError{"unknown kind '" + excerpt(tokens[2].text) + "'"};
        }
        entry->kind_word = static_cast<uint32_t>(kind) | flags_column(tokens[3]);
        bool default_fmt = !tokens[4].quoted && tokens[4].text == "-";
        if (!default_fmt) {
            held_.take(tokens[4].text.size());
        }
        entry->format =
            default_fmt ? kind_info(kind).default_format : c_text(tokens[4], "a format");
        parse_value(tokens[5], *entry);
        if (tokens[6].quoted) {
            held_.take(tokens[6].text.size());
            entry->description = c_text(tokens[6], "a description");
        } else if (tokens[6].text != "-") {
            throw ParseError{"descriptions are quoted, or - for none"};
        }
        parse_options(tokens, *entry);
        entry->number = number_under(parent, entry->name, tokens[1]);
        tree_.attach(parent, std::move(entry));
    }

    std::string_view text_;
    const ParseOptions &options_;
    std::vector<std::string_view> lines_;
    std::vector<LineRole> roles_;
    std::unordered_map<size_t, Block> blocks_;  // by @for line: what is known of its block
    std::vector<Repeat> repeats_;               // the blocks being repeated, innermost last
    std::vector<Variable> variables_;           // their variables, in the same order
    uint64_t lines_used_ = 0;
    uint64_t repetitions_used_ = 0;
    size_t text_used_ = 0;
    size_t lines_since_check_ = 0;
    size_t bytes_since_check_ = 0;
    std::string line_, scratch_;  // the line being read, {VAR}s replaced
    std::vector<Token> tokens_;   // its columns
    HeldBytes held_;
    Tree tree_;
    size_t current_line_ = 0;
    std::string last_parent_path_;
    Entry *last_parent_ = nullptr;
};

}  // namespace

bool pack_integer(bool negative, uint64_t magnitude, size_t width, Bytes &out) {
    unsigned bits = static_cast<unsigned>(width * 8);
    uint64_t limit = bits == 64 ? ~0ull : (1ull << bits) - 1;
    if (negative ? magnitude > (1ull << (bits - 1)) : magnitude > limit) {
        return false;
    }
    uint64_t value = negative ? ~magnitude + 1 : magnitude;
    if (out.capacity() - out.size() < width) {  // one allocation, not one per byte
        out.reserve(std::max(out.size() + width, 2 * out.capacity()));
    }
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return true;
}

std::optional<Tree> parse_tree(std::string_view text, ReadFailure &failure,
                               const ParseOptions &options) {
    Parser parser(text, options);
    try {
        return parser.run();
    } catch (const ParseError &error) {
        failure = {"line " + std::to_string(parser.current_line()) + ": " + error.message, false};
    } catch (const Interrupted &) {
        failure = {"", true};
    }
    return std::nullopt;
}

}  // namespace kelvo::treefile
