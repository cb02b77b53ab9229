// metric_samples(): the running kernel's numeric variables as Prometheus samples.
#include "errors.hpp"
#include "functions.hpp"
#include "native/glue.hpp"
#include "native/metrics.hpp"
#include "pyref.hpp"

namespace kelvo::native {

namespace {

PyObject *utf8(const std::string &text) {
    // Label values and descriptions are the kernel's bytes; the text format is UTF-8.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject *sample_tuple(const MetricSample &sample) {
    PyRef family = PyRef::steal(utf8(sample.family));
    PyRef labels = PyRef::steal(utf8(sample.labels));
    PyRef value = PyRef::steal(utf8(sample.value));
    PyRef help = PyRef::steal(utf8(sample.help));
    if (!family || !labels || !value || !help) {
        return nullptr;
    }
    return PyTuple_Pack(5, family.get(), labels.get(), value.get(), help.get(),
                        sample.counter ? Py_True : Py_False);
}

PyObject *sample_list(const std::vector<MetricSample> &samples) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(samples.size())));
    if (!list) {
        return nullptr;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        PyObject *item = sample_tuple(samples[i]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

const char metric_samples_doc[] =
    "metric_samples(names=None)\n--\n\n"
    "The running kernel's numeric variables as Prometheus samples, in the order of\n"
    "the walk that leaves skipped entries out, named as FreeBSD's\n"
    "prometheus_sysctl_exporter(8) names them.\n\n"
    "names: None for the whole tree from kern on, or dotted names, each sampled with\n"
    "what the walk finds beneath it; a name the kernel does not have gives nothing.\n\n"
    "Each sample is (family, labels, value, help, counter): the metric name, \"\" or\n"
    "the labels in braces, the value as the text format writes it, the first line\n"
    "of the description (\"\" for none), and whether the kernel marks the entry as\n"
    "statistics. Entries whose value cannot be read, or is not a single number or a\n"
    "known record, and entries whose description says (LEGACY), give no sample.\n"
    "Raises OSError when a kernel call other than a value read fails.";

PyObject *metric_samples(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"names", nullptr};
    PyObject *names = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:metric_samples",
                                     const_cast<char **>(kwlist), &names)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        std::vector<std::string> wanted;
        bool named = false;
        if (!names_argument(names, wanted, named)) {
            return nullptr;
        }
        MetricsWalk walk;
        if (const KernelStatus status = walk_names(walk, wanted, named); status.failed()) {
            return raise_os_error(status.error());
        }
        return sample_list(walk.samples());
    });
}

}  // namespace kelvo::native
