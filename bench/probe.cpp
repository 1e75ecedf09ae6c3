// Measurements that bench/run takes inside one process, printed as one JSON object:
//
//   tamo_bench_probe passes SYSFS MOUNTTABLE N [MS]
//                                                time N scanner passes, one by one (MS
//                                                milliseconds apart, as the program polls),
//                                                and count the mount-table parses they made
//   tamo_bench_probe soak SYSFS MOUNTTABLE N     N passes: open fds, RSS and live WMI
//                                                objects before and after
//   tamo_bench_probe copy SOURCE DESTINATION     one firmware copy onto the device
//
// SYSFS and MOUNTTABLE "-" mean this machine's own (/sys, /proc/self/mountinfo); a
// fixture tree makes the backend describe another machine. The passes are the program's
// own: Drive_Detector::scan over the Linux backend.
#include "copy/Firmware_Copy.h"
#include "detect/Drive_Detector.h"
#include "linux_wmi.h"
#include "mount_table_watch.h"

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// CPU time of this thread: on a busy machine a pass waits for a core now and then, which
// its wall time shows and its cost does not.
double threadCpuMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least q of the values at or below it.
    std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

long openFds()
{
    long count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count - 1; // the iterator's own
}

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

std::string jsonText(const wxString& text)
{
    std::string out = "\"";
    for (char c : std::string(text.utf8_str())) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

// The machine the passes look at: this one's tables, or a fixture's.
std::string sourceSysfs = tamo::storage::kSysfsRoot;
std::string sourceMountTable = tamo::storage::kMountTable;

void useSource(const std::string& sysfs, const std::string& mountTable)
{
    if (sysfs != "-")
        sourceSysfs = sysfs;
    if (mountTable != "-")
        sourceMountTable = mountTable;
}

} // namespace

// In place of the program's own (compat/linux/machine_locator.cpp): the scanner's
// CoCreateInstance hands out a locator over the machine the passes look at. Over a fixture
// it gets no mounter: UDisks2 would look for the fixture's device numbers on this machine.
IWbemLocator* tamo::storage::machineLocator()
{
    const bool thisMachine = sourceSysfs == kSysfsRoot && sourceMountTable == kMountTable;
    return createLocator(sourceSysfs, sourceMountTable, thisMachine ? &systemBusMounter() : nullptr);
}

namespace {

int passes(long count, long intervalMs)
{
    Drive_Detector detector;
    for (int i = 0; i < 20; ++i) // the first passes set COM up and warm the caches
        detector.scan();
    std::vector<double> times, cpu;
    const unsigned long parses = tamo::storage::mountTableParses();
    times.reserve(static_cast<std::size_t>(count));
    cpu.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const double cpu0 = threadCpuMicroseconds();
        const Clock::time_point start = Clock::now();
        detector.scan();
        times.push_back(microsecondsSince(start));
        cpu.push_back(threadCpuMicroseconds() - cpu0);
        if (intervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    // Over an unchanged machine the mount table is parsed before the timed passes, if at all.
    std::printf("{\"passes\": %ld, \"median_us\": %.2f, \"p95_us\": %.2f, \"min_us\": %.2f, "
                "\"cpu_median_us\": %.2f, \"mount_table_parses\": %lu, \"drive\": %s}\n",
                count, quantile(times, 0.5), quantile(times, 0.95), quantile(times, 0.0),
                quantile(cpu, 0.5), tamo::storage::mountTableParses() - parses,
                jsonText(detector.getDrive()).c_str());
    return 0;
}

int soak(long count)
{
    Drive_Detector detector;
    for (int i = 0; i < 200; ++i) // allocator and COM settle in before the first reading
        detector.scan();
    const long fds0 = openFds(), rss0 = rssKiB(), objects0 = tamo::storage::liveObjects();
    for (long i = 0; i < count; ++i)
        detector.scan();
    const long fds1 = openFds(), rss1 = rssKiB(), objects1 = tamo::storage::liveObjects();
    std::printf("{\"passes\": %ld, \"fds\": [%ld, %ld], \"rss_kib\": [%ld, %ld], "
                "\"live_objects\": [%ld, %ld], \"drive\": %s}\n",
                count, fds0, fds1, rss0, rss1, objects0, objects1,
                jsonText(detector.getDrive()).c_str());
    return 0;
}

int copy(const std::string& source, const std::string& destination)
{
    const Clock::time_point start = Clock::now();
    const bool copied = copyFirmware(wxString::FromUTF8(source.c_str()),
                                     wxString::FromUTF8(destination.c_str()));
    const double us = microsecondsSince(start);
    std::printf("{\"copied\": %s, \"ms\": %.3f}\n", copied ? "true" : "false", us / 1000.0);
    return copied ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: tamo_bench_probe passes SYSFS MOUNTTABLE N [MS]\n"
                         "       tamo_bench_probe soak SYSFS MOUNTTABLE N\n"
                         "       tamo_bench_probe copy SOURCE DESTINATION\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer wx;
    wxLog::EnableLogging(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || (args.size() == 5 && args[0] == "passes")) &&
        (args[0] == "passes" || args[0] == "soak")) {
        const long count = std::strtol(args[3].c_str(), nullptr, 10);
        const long interval = args.size() == 5 ? std::strtol(args[4].c_str(), nullptr, 10) : 0;
        if (count <= 0 || interval < 0)
            return usage();
        useSource(args[1], args[2]);
        return args[0] == "passes" ? passes(count, interval) : soak(count);
    }
    if (args.size() == 3 && args[0] == "copy")
        return copy(args[1], args[2]);
    return usage();
}
