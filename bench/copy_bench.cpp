// Cost of putting the firmware on the device: our flushed, all-or-nothing copy against
// wxCopyFile's plain one, for firmware files of a few sizes. The difference is the price
// of the flushes (on a real USB stick it is the stick's true write time, which the plain
// copy only hides in the page cache).
//
// The target folder is $TAMO_BENCH_DIR (a mounted device, say), else the temp folder.
#include "copy/FirmwareCopy.h"

#include <benchmark/benchmark.h>

#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path benchDir()
{
    const char* dir = std::getenv("TAMO_BENCH_DIR");
    return dir ? fs::path(dir) : fs::temp_directory_path();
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
