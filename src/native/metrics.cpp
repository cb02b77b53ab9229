#include "native/metrics.hpp"

#include "kernel/kinds.hpp"
#include "kernel/records.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace kelvo::native {

namespace {

// How the exporter reads an entry, and how many bytes that takes.
enum class Shape { none, integer, temperature, timeval, loadavg, clockinfo, vmtotal };

struct Reading {
    Shape shape = Shape::none;
    size_t size = 0;
};

// The records the exporter reads, by their format text.
struct RecordShape {
    Shape shape;
    const records::Layout *layout;
};
constexpr RecordShape kRecordShapes[] = {
    {Shape::timeval, &records::kTimeval},
    {Shape::loadavg, &records::kLoadavg},
    {Shape::clockinfo, &records::kClockinfo},
    {Shape::vmtotal, &records::kVmtotal},
};

// The exporter's test: a format that starts with IK counts tenths of a kelvin (IKn:
// 10**-n kelvin).
bool is_temperature(const char *fmt) { return fmt[0] == 'I' && fmt[1] == 'K'; }

// A time in seconds, whatever the kind that holds it.
bool is_timeval(const char *fmt) { return std::strcmp(fmt, records::kTimeval.format) == 0; }

Reading reading_for(uint32_t kind_word, const char *fmt) {
    const uint32_t kind = kind_word & kKindMask;
    const size_t width = kind_info(kind).width;
    if (width != 0) {
        return {is_temperature(fmt) ? Shape::temperature : Shape::integer, width};
    }
    if (kind != kKindOpaque) {
        return {};
    }
    for (const RecordShape &record : kRecordShapes) {
        if (std::strcmp(fmt, record.layout->format) == 0) {
            return {record.shape, record.layout->size};
        }
    }
    return {};
}

template <typename T>
T load(const unsigned char *at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

int64_t load_signed(const unsigned char *at, size_t width) {
    switch (width) {
        case 1: return load<int8_t>(at);
        case 2: return load<int16_t>(at);
        case 4: return load<int32_t>(at);
        default: return load<int64_t>(at);
    }
}

uint64_t load_unsigned(const unsigned char *at, size_t width) {
    switch (width) {
        case 1: return load<uint8_t>(at);
        case 2: return load<uint16_t>(at);
        case 4: return load<uint32_t>(at);
        default: return load<uint64_t>(at);
    }
}

std::string integer_text(const unsigned char *at, size_t width, bool is_signed) {
    return is_signed ? std::to_string(load_signed(at, width))
                     : std::to_string(load_unsigned(at, width));
}

double integer_value(const unsigned char *at, size_t width, bool is_signed) {
    return is_signed ? static_cast<double>(load_signed(at, width))
                     : static_cast<double>(load_unsigned(at, width));
}

// A float as the text format spells it: six decimals, or NaN, +Inf, -Inf.
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-Inf" : "+Inf";
    }
    char text[400];  // room for the largest double with six decimals
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Degrees Celsius from kelvin in 10**-digits; a negative reading means none (NaN).
std::string celsius_text(double reading, const char *fmt) {
    if (reading < 0) {
        return "NaN";
    }
    const int digits = fmt[2] >= '0' && fmt[2] <= '9' ? fmt[2] - '0' : 1;
    return float_text(reading / std::pow(10.0, digits) - 273.15);
}

// A fixed-point load over its (positive) scale.
double load_value(uint32_t load, int64_t scale) {
    return static_cast<double>(load) / static_cast<double>(scale);
}

// A name component in a metric name: ASCII letters and digits stay, anything else
// (each byte of it) becomes an underscore.
void append_component(std::string &out, std::string_view component) {
    for (const char c : component) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += alnum ? c : '_';
    }
}

// A label name starting with two underscores is reserved for Prometheus' own use
// (__name__ holds the metric's name): one underscore takes the place of the leading
// ones, "__name__" becomes "_name__".
std::string unreserved(std::string name) {
    const size_t underscores = name.find_first_not_of('_');
    if (underscores == std::string::npos) {
        return "_";
    }
    if (underscores > 1) {
        name.erase(0, underscores - 1);
    }
    return name;
}

// A label name the text format accepts, [a-zA-Z_][a-zA-Z0-9_]*, and not reserved.
std::string label_name(std::string_view label) {
    std::string name;
    if (label[0] >= '0' && label[0] <= '9') {
        name += '_';
    }
    for (const char c : label) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += word ? c : '_';
    }
    return unreserved(std::move(name));
}

void append_label_value(std::string &out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

std::vector<std::string_view> split_name(std::string_view dotted) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t dot = dotted.find('.', start);
        parts.push_back(dotted.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// What every sample of one entry shares.
struct EntryMetric {
    std::string family;
    std::string labels;
    std::string help;
};

EntryMetric entry_metric(const std::vector<std::string_view> &parts,
                         const std::vector<std::string> &labels, Shape shape, const char *fmt) {
    EntryMetric metric{"sysctl", "", ""};
    std::set<std::string> used;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &label = i < labels.size() ? labels[i] : std::string();
        if (label.empty()) {
            metric.family += '_';
            append_component(metric.family, parts[i]);
            continue;
        }
        // A label name may not repeat within a series.
        const std::string base = label_name(label);
        std::string name = base;
        for (int n = 2; used.contains(name); ++n) {
            name = unreserved(base + "_" + std::to_string(n));  // "_" gives "_2", not "__2"
        }
        used.insert(name);
        metric.labels += metric.labels.empty() ? '{' : ',';
        metric.labels += name + "=\"";
        append_label_value(metric.labels, parts[i]);
        metric.labels += '"';
    }
    if (!metric.labels.empty()) {
        metric.labels += '}';
    }
    if (shape == Shape::temperature) {
        metric.family += "_celsius";
    } else if (is_timeval(fmt)) {
        metric.family += "_seconds";
    }
    return metric;
}

class SampleSink {
public:
    SampleSink(std::vector<MetricSample> &samples, const EntryMetric &metric)
        : samples_(samples), metric_(metric) {}

    void add(std::string value, bool counter = false) {
        samples_.push_back(
            {metric_.family, metric_.labels, std::move(value), metric_.help, counter});
    }

    // A sample of its own family, the entry's name followed by `suffix`.
    void add_field(const char *suffix, std::string value, const char *meaning) {
        std::string help = metric_.help.empty() ? "" : metric_.help + " (" + meaning + ")";
        samples_.push_back({metric_.family + "_" + suffix, metric_.labels, std::move(value),
                            std::move(help), false, true});
    }

private:
    std::vector<MetricSample> &samples_;
    const EntryMetric &metric_;
};

// A sample of each field of a record but its spare ones.
void add_fields(SampleSink &sink, const unsigned char *record, const records::Layout &layout) {
    for (const records::Field &field : layout.fields) {
        if (field.spare) {
            continue;
        }
        sink.add_field(field.name,
                       integer_text(record + field.offset, field.width, field.is_signed),
                       field.name);
    }
}

// The samples of one value read in `shape`.
void add_samples(SampleSink &sink, Shape shape, uint32_t kind_word, const char *fmt,
                 const unsigned char *data, size_t size) {
    const KindInfo info = kind_info(kind_word & kKindMask);
    switch (shape) {
        case Shape::integer:
            sink.add(integer_text(data, size, info.is_signed), (kind_word & kFlagStatistics) != 0);
            return;
        case Shape::temperature:
            sink.add(celsius_text(integer_value(data, size, info.is_signed), fmt));
            return;
        case Shape::timeval: {
            using namespace records::timeval;
            static_assert(kSeconds.width == 8 && kMicroseconds.width == 8);
            sink.add(float_text(static_cast<double>(load<int64_t>(data + kSeconds.offset)) +
                                static_cast<double>(load<int64_t>(data + kMicroseconds.offset)) /
                                    1000000));
            return;
        }
        case Shape::loadavg: {
            // The exporter's metric is the one-minute average; the others follow it.
            using namespace records::loadavg;
            static_assert(kScale.width == 8 && kLoad1.width == 4 && kLoad5.width == 4 &&
                          kLoad15.width == 4);
            const int64_t scale = load<int64_t>(data + kScale.offset);
            // Without a positive scale the loads mean nothing: no sample, as every
            // other output refuses such a record.
            if (scale <= 0) {
                return;
            }
            const auto average = [&](const records::Field &field) {
                return float_text(load_value(load<uint32_t>(data + field.offset), scale));
            };
            sink.add(average(kLoad1));
            sink.add_field("5", average(kLoad5), "5-minute average");
            sink.add_field("15", average(kLoad15), "15-minute average");
            return;
        }
        case Shape::clockinfo: add_fields(sink, data, records::kClockinfo); return;
        case Shape::vmtotal: add_fields(sink, data, records::kVmtotal); return;
        case Shape::none: return;
    }
}

// The description's first line, or "" when there is none.
KernelStatus read_help(const NumericName &mib, std::string &help) {
    const KernelStatus status = read_text(MetaQuery::description, mib, help);
    if (status.failed_with(ENOENT)) {
        help.clear();
        return KernelStatus::success();
    }
    if (status.ok()) {
        help.resize(std::min(help.size(), help.find('\n')));
    }
    return status;
}

}  // namespace

KernelStatus MetricsWalk::add_everything() {
    // From kern on, as the exporter starts.
    NumericName kern;
    kern.components[0] = 1;
    kern.length = 1;
    return walk_from(kern, NumericName{});
}

KernelStatus MetricsWalk::add_named(const char *name) {
    NumericName root;
    const KernelStatus resolved = resolve_name(name, root);
    if (resolved.failed_with(ENOENT) || resolved.failed_with(ENAMETOOLONG)) {
        return KernelStatus::success();  // a module not loaded here, say
    }
    if (resolved.failed()) {
        return resolved;
    }
    return walk_from(root, root);
}

KernelStatus MetricsWalk::walk_from(const NumericName &start, const NumericName &root) {
    NumericName position = start;
    for (;;) {
        if (const KernelStatus added = add_entry(position); added.failed()) {
            return added;
        }
        NumericName entry;
        const KernelStatus stepped = next_entry(MetaQuery::next, position, entry);
        if (stepped.failed_with(ENOENT) || (stepped.ok() && entry.length == 0)) {
            return KernelStatus::success();
        }
        if (stepped.failed()) {
            return stepped;
        }
        if (!entry.starts_with(root)) {
            return KernelStatus::success();
        }
        position = entry;
    }
}

KernelStatus MetricsWalk::add_entry(const NumericName &mib) {
    EntryFormat format;
    if (const KernelStatus described = query_format(mib.components, mib.length, format);
        described.failed()) {
        return described.failed_with(ENOENT) ? KernelStatus::success() : described;
    }
    const Reading reading = reading_for(format.kind_word, format.text);
    if (reading.shape == Shape::none) {
        return KernelStatus::success();
    }
    unsigned char data[records::kLargestSize];
    if (read_exact(mib, data, reading.size).failed()) {
        return KernelStatus::success();  // unreadable now, or not one value: no sample
    }
    std::string name;
    if (const KernelStatus named = read_text(MetaQuery::name, mib, name); named.failed()) {
        return named;
    }
    if (const KernelStatus labelled = read_labels(mib); labelled.failed()) {
        return labelled;
    }
    std::string help;
    if (const KernelStatus described = read_help(mib, help); described.failed()) {
        return described;
    }
    // Descriptions marked legacy belong to aliases of other entries.
    if (help.find("(LEGACY)") != std::string::npos) {
        return KernelStatus::success();
    }
    const auto parts = split_name(name);
    EntryMetric metric =
        entry_metric(parts, parts.size() == labels_.size() ? labels_ : std::vector<std::string>{},
                     reading.shape, format.text);
    metric.help = std::move(help);
    SampleSink sink(samples_, metric);
    add_samples(sink, reading.shape, format.kind_word, format.text, data, reading.size);
    return KernelStatus::success();
}

KernelStatus MetricsWalk::read_labels(const NumericName &mib) {
    // The components this name shares with the last one keep their labels.
    unsigned int kept = 0;
    while (kept < mib.length && kept < labelled_.length &&
           mib.components[kept] == labelled_.components[kept]) {
        ++kept;
    }
    labels_.resize(kept);
    labelled_ = mib.prefix(kept);
    for (unsigned int length = kept + 1; length <= mib.length; ++length) {
        std::string label;
        const KernelStatus status = read_text(MetaQuery::label, mib.prefix(length), label);
        if (status.failed() && !status.failed_with(ENOENT)) {
            return status;
        }
        labels_.push_back(status.ok() ? label : std::string());
        labelled_ = mib.prefix(length);
    }
    return KernelStatus::success();
}

}  // namespace kelvo::native
