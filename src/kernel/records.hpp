// The records the kernel hands out as opaque values (format "S,clockinfo", ...), laid
// out as on amd64: each record's size and the place of each of its integer fields.
//
// The one C++ definition of these layouts: the value codec, the Prometheus exporter and
// the tree file's record builders read them from here. No Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace kelvo::records {

// One integer field of a record.
struct Field {
    const char *name;
    size_t offset;
    size_t width;
    bool is_signed;
    bool spare = false;  // kept for the layout, never reported
};

struct Layout {
    const char *format;             // the format text of an entry that holds the record
    size_t size;                    // the record's bytes, padding included
    std::span<const Field> fields;  // in the order of the structure
};

// struct clockinfo (kern.clockrate): the clock rates.
namespace clockinfo {
inline constexpr Field kHz{"hz", 0, 4, true};
inline constexpr Field kTick{"tick", 4, 4, true};
inline constexpr Field kSpare{"spare", 8, 4, true, true};
inline constexpr Field kStathz{"stathz", 12, 4, true};
inline constexpr Field kProfhz{"profhz", 16, 4, true};
inline constexpr Field kFields[] = {kHz, kTick, kSpare, kStathz, kProfhz};
}  // namespace clockinfo
inline constexpr Layout kClockinfo{"S,clockinfo", 20, clockinfo::kFields};

// struct timeval (kern.boottime): seconds and microseconds.
namespace timeval {
inline constexpr Field kSeconds{"tv_sec", 0, 8, true};
inline constexpr Field kMicroseconds{"tv_usec", 8, 8, true};
inline constexpr Field kFields[] = {kSeconds, kMicroseconds};
}  // namespace timeval
inline constexpr Layout kTimeval{"S,timeval", 16, timeval::kFields};

// struct loadavg (vm.loadavg): the 1, 5 and 15-minute load averages in fixed point,
// and the scale that is 1.0 (4 bytes of padding before it).
namespace loadavg {
inline constexpr Field kLoad1{"ldavg[0]", 0, 4, false};
inline constexpr Field kLoad5{"ldavg[1]", 4, 4, false};
inline constexpr Field kLoad15{"ldavg[2]", 8, 4, false};
inline constexpr Field kScale{"fscale", 16, 8, true};
inline constexpr Field kFields[] = {kLoad1, kLoad5, kLoad15, kScale};
}  // namespace loadavg
inline constexpr Layout kLoadavg{"S,loadavg", 24, loadavg::kFields};

// struct vmtotal (vm.vmtotal): page counts, then thread counts.
namespace vmtotal {
inline constexpr Field kFields[] = {
    {"t_vm", 0, 8, false},     {"t_avm", 8, 8, false},     {"t_rm", 16, 8, false},
    {"t_arm", 24, 8, false},   {"t_vmshr", 32, 8, false},  {"t_avmshr", 40, 8, false},
    {"t_rmshr", 48, 8, false}, {"t_armshr", 56, 8, false}, {"t_free", 64, 8, false},
    {"t_rq", 72, 2, true},     {"t_dw", 74, 2, true},      {"t_pw", 76, 2, true},
    {"t_sl", 78, 2, true},     {"t_sw", 80, 2, true},
};
}  // namespace vmtotal
inline constexpr Layout kVmtotal{"S,vmtotal", 88, vmtotal::kFields};

// The size of the largest record above.
inline constexpr size_t kLargestSize =
    std::max({kClockinfo.size, kTimeval.size, kLoadavg.size, kVmtotal.size});

// Every field lies inside its record, and none overlaps the next.
constexpr bool fields_fit(const Layout &layout) {
    size_t end = 0;
    for (const Field &field : layout.fields) {
        if (field.offset < end) {
            return false;
        }
        end = field.offset + field.width;
    }
    return end <= layout.size;
}
static_assert(fields_fit(kClockinfo) && fields_fit(kTimeval) && fields_fit(kLoadavg) &&
              fields_fit(kVmtotal));

}  // namespace kelvo::records
