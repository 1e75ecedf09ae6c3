// Cost of one detection pass over the Linux storage backend: the poll runs one every
// 200 ms for as long as the program waits, so this is its idle CPU cost.
#include "detect/Drive_Detector.h"
#include "linux_wmi.h"
#include "mount_table.h"
#include "mount_table_watch.h"
#include "sysfs_disks.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// A whole scanner pass over this machine's /sys and mount table (no device attached: the
// drive query, and the captions of every disk).
void BM_ScannerPassThisMachine(benchmark::State& state)
{
    Drive_Detector detector;
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.scan());
}
BENCHMARK(BM_ScannerPassThisMachine)->Unit(benchmark::kMicrosecond);

// Reading the disks, partitions and mounts once, as each query does.
void BM_ReadStorageThisMachine(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tamo::storage::readStorage(tamo::storage::kSysfsRoot,
                                                            tamo::storage::kMountTable));
}
BENCHMARK(BM_ReadStorageThisMachine)->Unit(benchmark::kMicrosecond);

// Parsing a mount table of a busy desktop (containers and snaps mount a lot).
void BM_ParseMountInfo(benchmark::State& state)
{
    std::ostringstream table;
    for (int i = 0; i < state.range(0); ++i)
        table << i + 30 << " 1 0:" << i + 50 << " / /run/user/1000/mnt\\040" << i
              << " rw,nosuid,nodev,relatime shared:" << i << " - tmpfs tmpfs rw,size=1024k\n";
    const std::string text = table.str();
    for (auto _ : state)
        benchmark::DoNotOptimize(tamo::storage::parseMountInfo(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseMountInfo)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

// A logical-disk query's look at this machine's mount table while nothing is mounted or
// unmounted: a poll of the open table and a look at the mount namespace, no read.
void BM_MountTableUnchangedThisMachine(benchmark::State& state)
{
    tamo::storage::currentMountTable(tamo::storage::kMountTable);
    const unsigned long parses = tamo::storage::mountTableParses();
    for (auto _ : state)
        benchmark::DoNotOptimize(tamo::storage::currentMountTable(tamo::storage::kMountTable));
    state.counters["parses"] = static_cast<double>(tamo::storage::mountTableParses() - parses);
}
BENCHMARK(BM_MountTableUnchangedThisMachine)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
