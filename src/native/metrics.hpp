// The running kernel's numeric variables as Prometheus samples, named as FreeBSD's
// prometheus_sysctl_exporter(8) names them. No Python here.
#pragma once

#include "native/entry_reads.hpp"

#include <string>
#include <vector>

namespace kelvo::native {

struct MetricSample {
    std::string family;    // sysctl, then each unlabelled component, and a unit suffix
    std::string labels;    // "" or {name="value",...}, values escaped
    std::string value;     // as the text format writes a number
    std::string help;      // the description's first line; "" when there is none
    bool counter = false;  // the kernel marks the entry as statistics
    bool made_up = false;  // a field of a record, not an entry of the kernel's own
};

class MetricsWalk {
public:
    // Every entry the next query walks to, from kern on. Fails with the kernel's error
    // when a call other than a value read fails. Throws std::bad_alloc.
    KernelStatus add_everything();
    // The entry `name` and what the next query walks to beneath it; nothing for a name
    // the kernel does not have.
    KernelStatus add_named(const char *name);

    const std::vector<MetricSample> &samples() const { return samples_; }

private:
    KernelStatus walk_from(const NumericName &start, const NumericName &root);
    KernelStatus add_entry(const NumericName &mib);
    KernelStatus read_labels(const NumericName &mib);

    std::vector<MetricSample> samples_;
    NumericName labelled_;             // the name whose labels `labels_` holds
    std::vector<std::string> labels_;  // one per component of labelled_; "" for none
};

}  // namespace kelvo::native
