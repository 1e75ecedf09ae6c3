// Cost of putting the firmware on the device: our flushed, all-or-nothing copy against
// wxCopyFile's plain one, for firmware files of a few sizes. The difference is the price
// of the flushes (on a real USB stick it is the stick's true write time, which the plain
// copy only hides in the page cache).
//
// The copy goes only onto the root of a mounted filesystem: the target folder is
// $TAMO_BENCH_DIR (a mounted device, say), else, as root, a tmpfs mounted in a private
// mount namespace of the benchmark's own.
#include "copy/Firmware_Copy.h"

#include <benchmark/benchmark.h>

#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An empty path when no mounted folder is to be had.
fs::path mountOwnFolder()
{
    std::string pattern = (fs::temp_directory_path() / "tamo-bench-XXXXXX").string();
    if (::geteuid() != 0 || !::mkdtemp(&pattern[0]))
        return {};
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tamo-bench", pattern.c_str(), "tmpfs", 0, "size=160m") != 0) {
        ::rmdir(pattern.c_str());
        return {};
    }
    return pattern;
}

fs::path benchDir()
{
    static const fs::path dir = [] {
        const char* given = std::getenv("TAMO_BENCH_DIR");
        return given ? fs::path(given) : mountOwnFolder();
    }();
    return dir;
}

struct Files {
    fs::path source, destination;
    explicit Files(int64_t bytes)
    {
        source = fs::temp_directory_path() / "tamo-bench-source.fup";
        destination = benchDir() / "tamo-bench-copy.fup";
        std::vector<char> data(static_cast<size_t>(bytes), '\x5a');
        std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ~Files()
    {
        std::error_code ec;
        fs::remove(source, ec);
        fs::remove(destination, ec);
    }
};

void BM_FirmwareCopyFlushed(benchmark::State& state)
{
    Files files(state.range(0));
    for (auto _ : state) {
        if (!copyFirmware(files.source.string(), files.destination.string()))
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WxCopyFilePlain(benchmark::State& state)
{
    Files files(state.range(0));
    for (auto _ : state) {
        if (!wxCopyFile(files.source.string(), files.destination.string(), true))
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FirmwareCopyFlushed)->Arg(1 << 20)->Arg(8 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WxCopyFilePlain)->Arg(1 << 20)->Arg(8 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    wxInitializer wx;
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    if (benchDir().empty()) {
        std::fprintf(stderr, "tamo_bench_copy: set TAMO_BENCH_DIR to a mounted filesystem's root, or run as root\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("TAMO_BENCH_DIR")) {
        ::umount2(benchDir().c_str(), MNT_DETACH);
        ::rmdir(benchDir().c_str());
    }
    return 0;
}
