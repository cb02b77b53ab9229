// prometheus_text(): the running kernel's numeric variables in Prometheus' text format.
#include "errors.hpp"
#include "functions.hpp"
#include "native/glue.hpp"
#include "native/metrics.hpp"
#include "pyref.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo::native {

namespace {

// Label values and descriptions are the kernel's bytes; the text format is UTF-8, and
// what is not becomes U+FFFD, in the series a filter sees as in the text written.
PyObject *utf8(const std::string &text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// One metric family: its name, header facts and series, in the order they were met.
// It points into the walk's samples, which outlive it.
struct Family {
    std::string_view name;
    std::string_view help;  // the first description among its series
    bool counter = true;    // every series of it counts events
    std::vector<const MetricSample *> series;
};

// The families of a walk's samples, each series once (the first wins), each
// family's lines together, families in the order they were met. A field made up from
// a record never takes the name of a metric the kernel has an entry for.
class Exposition {
public:
    // `keep` is None or a callable that says, given a series, whether to keep it.
    Exposition(PyObject *keep, const std::vector<MetricSample> &samples) : keep_(keep) {
        for (const MetricSample &sample : samples) {
            if (!sample.made_up) {
                entry_families_.insert(sample.family);
            }
        }
    }

    // False with the exception `keep` raised.
    bool add(const MetricSample &sample) {
        if (sample.made_up && entry_families_.contains(sample.family)) {
            return true;
        }
        std::string series = sample.family + sample.labels;
        if (seen_.contains(series)) {
            return true;
        }
        if (keep_ != Py_None) {
            const int kept = keeps(series);
            if (kept <= 0) {
                return kept == 0;
            }
        }
        Family &family = family_of(sample.family);
        family.counter = family.counter && sample.counter;
        if (family.help.empty()) {
            family.help = sample.help;
        }
        family.series.push_back(&sample);
        seen_.insert(std::move(series));
        return true;
    }

    std::string text() const {
        std::string out;
        out.reserve(text_size());
        for (const Family &family : families_) {
            if (!family.help.empty()) {
                out += "# HELP ";
                out += family.name;
                out += ' ';
                append_help(out, family.help);
                out += '\n';
            }
            out += "# TYPE ";
            out += family.name;
            out += family.counter ? " counter\n" : " gauge\n";
            for (const MetricSample *sample : family.series) {
                out += sample->family;
                out += sample->labels;
                out += ' ';
                out += sample->value;
                out += '\n';
            }
        }
        return out;
    }

private:
    // 1 to keep the series, 0 to leave it out, -1 with the callable's exception set.
    int keeps(const std::string &series) {
        PyRef text = PyRef::steal(utf8(series));
        if (!text) {
            return -1;
        }
        PyRef answer = PyRef::steal(PyObject_CallOneArg(keep_, text.get()));
        return answer ? PyObject_IsTrue(answer.get()) : -1;
    }

    Family &family_of(std::string_view name) {
        auto [at, added] = index_.try_emplace(name, families_.size());
        if (added) {
            families_.push_back({name, {}, true, {}});
        }
        return families_[at->second];
    }

    // About the text's length (escapes in HELP lines may add a little).
    size_t text_size() const {
        size_t size = 0;
        for (const Family &family : families_) {
            size += 2 * family.name.size() + family.help.size() + 32;
            for (const MetricSample *sample : family.series) {
                size += sample->family.size() + sample->labels.size() + sample->value.size() + 2;
            }
        }
        return size;
    }

    // HELP text escapes backslashes and line feeds.
    static void append_help(std::string &out, std::string_view help) {
        for (const char c : help) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        }
    }

    PyObject *keep_;
    std::vector<Family> families_;
    std::unordered_map<std::string_view, size_t> index_;
    std::unordered_set<std::string> seen_;
    std::unordered_set<std::string_view> entry_families_;  // point into the samples
};

}  // namespace

const char prometheus_text_doc[] =
    "prometheus_text(names=None, keep=None)\n--\n\n"
    "The running kernel's numeric variables in Prometheus' text exposition format,\n"
    "named as FreeBSD's prometheus_sysctl_exporter(8) names them, walked as its walk\n"
    "goes (skipped entries left out).\n\n"
    "names: None for the whole tree from kern on, or dotted names, each sampled with\n"
    "what the walk finds beneath it; a name the kernel does not have gives nothing.\n"
    "keep: None, or a callable given each series (name{labels}) once, which says\n"
    "whether to keep it.\n\n"
    "Each family has one # TYPE line (counter when the kernel marks all of its\n"
    "series as statistics, gauge otherwise) and one # HELP line, the first line of\n"
    "the first description among its series; its series follow together, each once.\n"
    "Entries whose value cannot be read, or is not a single number or a known\n"
    "record, and entries whose description says (LEGACY), give no series. Raises\n"
    "OSError when a kernel call other than a value read fails, and what keep raises.";

PyObject *prometheus_text(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"names", "keep", nullptr};
    return guarded([&]() -> PyObject * {
        WalkArguments arguments;
        if (!parse_walk_arguments(args, kwds, kwlist, "|OO:prometheus_text", arguments)) {
            return nullptr;
        }
        MetricsWalk walk;
        if (const KernelStatus status = walk_names(walk, arguments); status.failed()) {
            return raise_os_error(status.error());
        }
        Exposition exposition(arguments.callback, walk.samples());
        for (const MetricSample &sample : walk.samples()) {
            if (!exposition.add(sample)) {
                return nullptr;
            }
        }
        return utf8(exposition.text());
    });
}

}  // namespace kelvo::native
