// Reads the tree file format described in python/kelvo/TREE_FORMAT.md.
#include "treefile/parser.hpp"

#include "kernel/records.hpp"
#include "treefile/errno_names.hpp"
#include "treefile/words.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kelvo::treefile {
namespace {

struct ParseError {
    std::string message;
};

struct Token {
    std::string key;  // "label" for label="...": an option word with a quoted value
    std::string text;
    bool quoted = false;
};

struct Line {
    size_t number;
    std::string_view text;
};

using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kColumns = 7;
constexpr size_t kMaxZeroBytes = 1 << 20;

std::string_view trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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
        default: throw ParseError{std::string("unknown escape \\") + text[i]};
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

// The columns of a line, into `tokens`. The tokens of the line before are written over
// in place, so that reading a tree allocates for its entries and hardly for its lines.
void tokenize(std::string_view text, std::vector<Token> &tokens) {
    size_t count = 0;
    size_t i = 0;
    while (true) {
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            tokens.resize(count);
            return;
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

// The text with each {VAR} replaced by its value, into `out`.
void substitute(std::string_view text, const Variables &variables, std::string &out) {
    out.assign(text);
    for (auto it = variables.rbegin(); it != variables.rend(); ++it) {  // innermost first
        std::string pattern = "{" + it->first + "}";
        for (size_t at = out.find(pattern); at != std::string::npos;
             at = out.find(pattern, at + it->second.size())) {
            out.replace(at, pattern.size(), it->second);
        }
    }
}

// An integer as sign and magnitude: decimal or 0x hex, with an optional minus.
std::pair<bool, uint64_t> parse_integer(std::string_view text) {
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
        throw ParseError{"not an integer: " + std::string(text)};
    }
    return {negative, magnitude};
}

void append_integer(std::string_view text, size_t width, Bytes &out) {
    auto [negative, magnitude] = parse_integer(text);
    if (!pack_integer(negative, magnitude, width, out)) {
        throw ParseError{std::string(text) + " does not fit in " + std::to_string(width) +
                         " bytes"};
    }
}

std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        parts.push_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return parts;
        }
        start = comma + 1;
    }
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
    if (ec != std::errc() || end != text.data() + text.size() || load < 0) {
        throw ParseError{"not a load average: " + std::string(text)};
    }
    double scaled = std::round(load * static_cast<double>(fscale));
    if (scaled > 4294967295.0) {
        throw ParseError{"load average too large: " + std::string(text)};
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

Bytes build_fields(std::string_view builder, const records::Layout &layout,
                   const std::vector<std::string_view> &args) {
    if (args.size() != layout.fields.size()) {
        throw ParseError{std::string(builder) + " takes " + std::to_string(layout.fields.size()) +
                         " values"};
    }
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

Bytes build_record(std::string_view builder, const std::vector<std::string_view> &args) {
    for (const auto &[name, layout] : kRecordBuilders) {
        if (builder == name) {
            return build_fields(builder, *layout, args);
        }
    }
    Bytes out;
    if (builder == "pagesizes") {
        for (auto arg : args) {
            append_integer(arg, kind_info(kKindUlong).width, out);
        }
    } else if (builder == "zero") {
        if (args.size() != 1) {
            throw ParseError{"zero takes 1 values"};
        }
        auto [negative, count] = parse_integer(args[0]);
        if (negative || count > kMaxZeroBytes) {
            throw ParseError{"bad zero() size"};
        }
        out.resize(count, 0);
    } else {
        throw ParseError{"unknown record builder " + std::string(builder)};
    }
    return out;
}

Bytes parse_hex(std::string_view digits) {
    if (digits.size() % 2 != 0) {
        throw ParseError{"odd number of hex digits"};
    }
    Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned byte = 0;
        auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != digits.data() + i + 2) {
            throw ParseError{"bad hex digits"};
        }
        out.push_back(static_cast<unsigned char>(byte));
    }
    return out;
}

Bytes parse_opaque(std::string_view text) {
    if (text.starts_with("hex:")) {
        return parse_hex(text.substr(4));
    }
    size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') {
        throw ParseError{"opaque values are hex:... or a record builder"};
    }
    std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    std::vector<std::string_view> args;
    if (!inside.empty()) {
        args = split_commas(inside);
    }
    return build_record(text.substr(0, open), args);
}

uint32_t flags_column(const Token &token) {
    uint32_t flags = 0;
    std::string problem;
    if (token.quoted) {
        throw ParseError{"flags are not quoted"};
    }
    if (!parse_flags(token.text, flags, problem)) {
        throw ParseError{problem};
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

class Parser {
public:
    explicit Parser(std::string_view text) {
        size_t number = 1, start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            lines_.push_back({number++, text.substr(start, end - start)});
            start = end + 1;
        }
    }

    Tree run() {
        process(0, lines_.size(), {});
        return std::move(tree_);
    }

    size_t current_line() const { return current_line_; }

private:
    static std::string_view first_word(std::string_view text) {
        text = trim(text);
        return text.substr(0, text.find_first_of(" \t"));
    }

    size_t matching_end(size_t header, size_t end) const {
        int depth = 0;
        for (size_t i = header + 1; i < end; ++i) {
            std::string_view word = first_word(lines_[i].text);
            if (word == "@for") {
                ++depth;
            }
            if (word == "@end" && depth-- == 0) {
                return i;
            }
        }
        throw ParseError{"@for without @end"};
    }

    static std::vector<std::string> loop_words(const std::vector<Token> &tokens) {
        if (tokens.size() < 4 || tokens[2].text != "in") {
            throw ParseError{"expected @for VAR in A..B or @for VAR in WORD..."};
        }
        std::vector<std::string> words;
        size_t dots = tokens[3].text.find("..");
        if (tokens.size() == 4 && dots != std::string::npos) {
            auto [neg_a, a] = parse_integer(std::string_view(tokens[3].text).substr(0, dots));
            auto [neg_b, b] = parse_integer(std::string_view(tokens[3].text).substr(dots + 2));
            if (neg_a || neg_b || b < a || b - a > 100000) {
                throw ParseError{"bad @for range"};
            }
            for (uint64_t n = a; n <= b; ++n) {
                words.push_back(std::to_string(n));
            }
        } else {
            for (size_t i = 3; i < tokens.size(); ++i) {
                words.push_back(tokens[i].text);
            }
        }
        return words;
    }

    void process(size_t begin, size_t end, const Variables &variables) {
        std::string text;           // each line in turn, and its columns: the buffers
        std::vector<Token> tokens;  // of one line are reused for the next
        for (size_t i = begin; i < end; ++i) {
            current_line_ = lines_[i].number;
            substitute(lines_[i].text, variables, text);
            std::string_view line = trim(text);
            if (line.empty() || line[0] == '#') {
                continue;
            }
            tokenize(line, tokens);
            if (tokens[0].text == "@end" && !tokens[0].quoted) {
                throw ParseError{"@end without @for"};
            }
            if (tokens[0].text != "@for" || tokens[0].quoted) {
                add_entry(tokens);
                continue;
            }
            size_t block_end = matching_end(i, end);
            Variables inner = variables;
            inner.emplace_back(tokens.size() > 1 ? tokens[1].text : "", "");
            for (const std::string &word : loop_words(tokens)) {
                inner.back().second = word;
                process(i + 1, block_end, inner);
            }
            i = block_end;
        }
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
    static void parse_handler(std::string_view text, Entry &entry) {
        std::string_view name = text.substr(1, text.find('(') - 1);
        auto handler = handler_from_name(name);
        if (!handler) {
            throw ParseError{"unknown handler " + std::string(text)};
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
                throw ParseError{"unknown error name " + std::string(error_name)};
            }
            entry.handler_error = *error;
        } else {
            if (!rest.empty()) {
                throw ParseError{"unknown handler " + std::string(text)};
            }
            entry.value.assign(kind_info(entry.kind()).width, 0);
        }
        entry.handler = *handler;
    }

    static void parse_value(const Token &token, Entry &entry) {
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
            entry.value = parse_hex(std::string_view(token.text).substr(4));
            return;
        }
        if (kind == kKindString) {
            if (!none && !token.quoted) {
                throw ParseError{"string values are quoted, or hex:"};
            }
            entry.value.assign(token.text.begin(), none ? token.text.begin() : token.text.end());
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
            entry.value = parse_opaque(token.text);
            return;
        }
        for (std::string_view item : split_commas(token.text)) {
            append_integer(item, kind_info(kind).width, entry.value);
        }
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

    static void parse_options(const std::vector<Token> &tokens, Entry &entry) {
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
                entry.label = c_text(token, "a label");
            } else {
                throw ParseError{"unknown option '" + (token.key.empty() ? token.text : token.key) +
                                 "'"};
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
                throw ParseError{"option " + tokens[i].key + "= before the 7th column"};
            }
        }
    }

    void add_entry(const std::vector<Token> &tokens) {
        check_columns(tokens);
        const std::string &name = c_text(tokens[0], "a name");
        auto parts = split_dotted(name, false);
        if (!parts) {
            throw ParseError{"malformed name '" + tokens[0].text + "'"};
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
        entry->name = std::string(parts->back());
        const uint32_t kind = kind_from_name(tokens[2].text);
        if (kind == 0 || tokens[2].quoted) {
            throw ParseError{"unknown kind '" + tokens[2].text + "'"};
        }
        entry->kind_word = static_cast<uint32_t>(kind) | flags_column(tokens[3]);
        bool default_fmt = !tokens[4].quoted && tokens[4].text == "-";
        entry->format =
            default_fmt ? kind_info(kind).default_format : c_text(tokens[4], "a format");
        parse_value(tokens[5], *entry);
        if (tokens[6].quoted) {
            entry->description = c_text(tokens[6], "a description");
        } else if (tokens[6].text != "-") {
            throw ParseError{"descriptions are quoted, or - for none"};
        }
        parse_options(tokens, *entry);
        entry->number = number_under(parent, entry->name, tokens[1]);
        tree_.attach(parent, std::move(entry));
    }

    std::vector<Line> lines_;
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

std::optional<Tree> parse_tree(std::string_view text, std::string &error) {
    Parser parser(text);
    try {
        return parser.run();
    } catch (const ParseError &failure) {
        error = "line " + std::to_string(parser.current_line()) + ": " + failure.message;
    }
    return std::nullopt;
}

}  // namespace kelvo::treefile
