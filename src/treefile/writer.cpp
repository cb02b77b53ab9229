// The canonical form of a tree: one line per entry in pre-order, every column explicit.
#include "treefile/writer.hpp"

#include "treefile/allocation.hpp"
#include "treefile/errno_names.hpp"
#include "treefile/words.hpp"

#include <charconv>
#include <cstdio>

namespace kelvo::treefile {
namespace {

// The length of the well-formed UTF-8 sequence at text[0], or 0 if there is none.
size_t utf8_sequence(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continues = [&](size_t i, unsigned low, unsigned high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    unsigned lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return continues(1, 0x80, 0xbf) ? 2 : 0;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        unsigned low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
        return continues(1, low, high) && continues(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        unsigned low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
        return continues(1, low, high) && continues(2, 0x80, 0xbf) && continues(3, 0x80, 0xbf) ? 4
                                                                                               : 0;
    }
    return 0;
}

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence(text.substr(i));
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

void append_hex_byte(std::string &out, unsigned char byte) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xf];
}

// Appends "text" with \" \\ \n \t, and \xHH for other control characters and for bytes
// that are not part of well-formed UTF-8.
void append_quoted(std::string &out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = utf8_sequence(text.substr(i));
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || length == 0) {
            out += "\\x";
            append_hex_byte(out, c);
        } else {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        ++i;
    }
    out += '"';
}

std::string_view as_text(const Bytes &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// A name is written bare when the tokenizer reads it back as it stands.
bool is_bare_name(std::string_view name) {
    if (name.empty() || name[0] == '#' || name[0] == '@' || !is_utf8(name)) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

void append_hex_value(std::string &out, const Bytes &bytes) {
    out += "hex:";
    for (unsigned char byte : bytes) {
        append_hex_byte(out, byte);
    }
}

// Appends one element of an integer kind, little-endian, as a decimal number.
void append_integer(std::string &out, const unsigned char *element, size_t width, bool is_signed) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(element[i]) << (8 * i);
    }
    unsigned bits = static_cast<unsigned>(width * 8);
    bool negative = is_signed && (value >> (bits - 1)) != 0;
    if (negative) {
        out += '-';
        value = (bits == 64 ? ~value : (~value & ((1ull << bits) - 1))) + 1;
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

void append_integers(std::string &out, const Entry &entry) {
    size_t width = kind_info(entry.kind()).width;
    if (entry.value.size() % width != 0) {
        return append_hex_value(out, entry.value);
    }
    for (size_t at = 0; at < entry.value.size(); at += width) {
        if (at != 0) {
            out += ',';
        }
        append_integer(out, entry.value.data() + at, width, kind_info(entry.kind()).is_signed);
    }
}

// A string value is quoted when it is UTF-8 text ending with exactly one NUL.
void append_string_value(std::string &out, const Bytes &bytes) {
    std::string_view text = as_text(bytes);
    if (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
        if (text.find('\0') == std::string_view::npos && is_utf8(text)) {
            return append_quoted(out, text);
        }
    }
    append_hex_value(out, bytes);
}

void append_value(std::string &out, const Entry &entry) {
    if (entry.handler == Handler::fails) {
        const char *name = errno_name(entry.handler_error);
        out += "@fails(";
        out += name != nullptr ? name : "EIO";
        out += ')';
    } else if (entry.handler != Handler::none) {
        out += '@';
        out += handler_name(entry.handler);
    } else if (entry.kind() == kKindString) {
        append_string_value(out, entry.value);
    } else if (entry.value.empty()) {
        out += '-';
    } else if (is_integer_kind(entry.kind())) {
        append_integers(out, entry);
    } else {
        append_hex_value(out, entry.value);
    }
}

// One line for `entry`, whose dotted name is `name`.
void append_line(std::string &out, const Entry &entry, std::string_view name) {
    allocation_checkpoint();
    if (is_bare_name(name)) {
        out += name;
    } else {
        append_quoted(out, name);
    }
    out += ' ';
    out += std::to_string(entry.number);
    out += ' ';
    out += kind_info(entry.kind()).name;
    out += ' ';
    out += format_flags(entry.kind_word & ~kKindMask);
    out += ' ';
    if (entry.format == kind_info(entry.kind()).default_format) {
        out += '-';
    } else {
        append_quoted(out, entry.format);
    }
    out += ' ';
    append_value(out, entry);
    out += ' ';
    if (entry.description) {
        append_quoted(out, *entry.description);
    } else {
        out += '-';
    }
    if (entry.kind() == kKindString &&
        entry.capacity != default_string_capacity(entry.value.size())) {
        out += " cap=" + std::to_string(entry.capacity);
    }
    if (entry.label) {
        out += " label=";
        append_quoted(out, *entry.label);
    }
    out += '\n';
}

// The lines of everything beneath `entry`, whose dotted name is `prefix` ("" for the
// root): each child's name is its parent's, a dot and its own.
void append_subtree(std::string &out, const Entry &entry, std::string &prefix) {
    const size_t kept = prefix.size();
    for (const auto &[number, child] : entry.children) {
        if (kept != 0) {
            prefix += '.';
        }
        prefix += child->name;
        append_line(out, *child, prefix);
        append_subtree(out, *child, prefix);
        prefix.resize(kept);
    }
}

}  // namespace

std::string save_tree(const Tree &tree) {
    allocation_checkpoint();
    std::string out;
    out.reserve(tree.size() * 96);  // about a line's length: one allocation for most trees
    std::string prefix;
    append_subtree(out, tree.root(), prefix);
    return out;
}

}  // namespace kelvo::treefile
