// Built-in handlers: values computed at read time instead of stored bytes.
#include "operations.hpp"
#include "treefile/allocation.hpp"

#include <string_view>

namespace kelvo::sim {
namespace {

// The simulated processes behind kern.proc.*.
struct Process {
    int pid;
    int ppid;
    uint32_t uid;
    const char *command;
    std::string_view arguments;  // NUL-separated, as the args query delivers them
};

using namespace std::string_view_literals;
constexpr Process kProcesses[] = {
    {0, 0, 0, "kernel", ""sv},
    {1, 0, 0, "init", "/sbin/init\0"sv},
    {412, 1, 0, "devd", "/sbin/devd\0"sv},
    {587, 1, 0, "syslogd", "/usr/sbin/syslogd\0-s\0"sv},
    {731, 1, 0, "sshd", "sshd: /usr/sbin/sshd [listener] 0 of 10-100 startups\0"sv},
    {766, 1, 0, "cron", "/usr/sbin/cron\0-s\0"sv},
    {1204, 1203, 1001, "sh", "-sh\0"sv},
};

// A process record: 1088 bytes (the amd64 size) holding the record size at offset 0,
// pid at 72, parent pid at 76, uid at 168 and the command name at 447.
constexpr size_t kProcessRecordSize = 1088;

void append_record(Bytes &out, const Process &process) {
    size_t at = out.size();
    out.resize(at + kProcessRecordSize, 0);
    unsigned char *record = out.data() + at;
    int32_t size = kProcessRecordSize;
    std::memcpy(record, &size, 4);
    std::memcpy(record + 72, &process.pid, 4);
    std::memcpy(record + 76, &process.ppid, 4);
    std::memcpy(record + 168, &process.uid, 4);
    std::memcpy(record + 447, process.command, std::strlen(process.command));
}

const Process *find_process(int pid) {
    for (const Process &process : kProcesses) {
        if (process.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

int read_proc_all(std::span<const int> args, Bytes &out, size_t &reported) {
    if (!args.empty()) {
        return EINVAL;
    }
    for (const Process &process : kProcesses) {
        append_record(out, process);
    }
    reported = out.size() + 2 * kProcessRecordSize;  // room for processes started meanwhile
    return 0;
}

int read_proc_arg(const Entry &entry, std::span<const int> args, Bytes &out, size_t &reported) {
    if (args.size() != 1) {
        return EINVAL;
    }
    const Process *process = find_process(args[0]);
    if (process == nullptr) {
        return ESRCH;
    }
    if (entry.name == "args") {
        out.assign(process->arguments.begin(), process->arguments.end());
    } else {
        append_record(out, *process);
    }
    reported = out.size();
    return 0;
}

void put_integer(Bytes &out, size_t width, int64_t value) {
    out.resize(width);
    std::memcpy(out.data(), &value, width);  // little-endian: the low bytes
}

// Adds one to the first element of a little-endian unsigned value.
void increment(Bytes &value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        if (++value[i] != 0) {
            break;
        }
    }
}

constexpr char kTcpHostcacheText[] =
    "\nIP address        MTU SSTRESH      RTT   RTTVAR     CWND SENDPIPE RECVPIPE "
    "HITS  UPD  EXP\n"
    "192.0.2.10          0       0      4ms      1ms        0        0        0    "
    "12    3 3600\n"
    "198.51.100.7     1460       0     21ms      6ms    14600        0        0     "
    "4    1 3540\n";

}  // namespace

int handler_read(Simulator &sim, Entry &entry, std::span<const int> args, bool fetching, Bytes &out,
                 size_t &reported) {
    size_t width = kind_info(entry.kind()).width;
    if (entry.handler == Handler::fails) {
        return entry.handler_error;
    }
    allocation_checkpoint();
    switch (entry.handler) {
        case Handler::proc_all: return read_proc_all(args, out, reported);
        case Handler::proc_arg: return read_proc_arg(entry, args, out, reported);
        case Handler::counter: {
            // The count lives in the stored bytes; a short value counts from zero.
            Bytes count(width, 0);
            std::copy_n(entry.value.begin(), std::min(width, entry.value.size()), count.begin());
            out = count;
            if (fetching) {
                increment(count, width);
                entry.value.swap(count);
            }
            break;
        }
        case Handler::securelevel: put_integer(out, width, sim.securelevel); break;
        case Handler::ticks: {
            auto elapsed = std::chrono::steady_clock::now() - sim.started;
            put_integer(out, width,
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            break;
        }
        case Handler::overreport:
            out.assign(kTcpHostcacheText, kTcpHostcacheText + sizeof kTcpHostcacheText);
            reported = out.size() + 512;  // the real table is sized before it is filled
            return 0;
        case Handler::none:
        case Handler::fails: return EINVAL;
    }
    reported = out.size();
    return 0;
}

int handler_write(Simulator &sim, Entry &entry, std::span<const int>, const unsigned char *data,
                  size_t len) {
    size_t width = kind_info(entry.kind()).width;
    if (sim.state && (entry.handler == Handler::counter || entry.handler == Handler::securelevel)) {
        // A tree file holds neither a count nor the securelevel: a write that every
        // process sharing the state would not see is refused, not lost.
        return EOPNOTSUPP;
    }
    switch (entry.handler) {
        case Handler::fails: return entry.handler_error;
        case Handler::counter: {
            if (len < width) {
                return EINVAL;
            }
            allocation_checkpoint();
            Bytes count(data, data + width);
            entry.value.swap(count);
            return 0;
        }
        case Handler::securelevel: {
            if (len < width) {
                return EINVAL;
            }
            int32_t level;
            std::memcpy(&level, data, sizeof level);
            if (level < sim.securelevel) {
                return EPERM;  // it may only go up
            }
            sim.securelevel = level;
            return 0;
        }
        default: return EPERM;
    }
}

}  // namespace kelvo::sim
