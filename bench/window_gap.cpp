// How long the window goes without handling events while the firmware is copied onto the
// device. A repeating 10 ms timer runs in the window's event loop from before the device
// arrives until the verdict is in the log; the longest time between two of its ticks is the
// longest the window could not repaint or answer (Windows greys a window out as "Not
// Responding" after 5 s without an answer).
//
//   tamo_bench_window_gap DEVICE_FOLDER [FIRMWARE_BYTES]
//
// DEVICE_FOLDER is where the device is mounted (for a slow device, the bandwidth-limited
// FUSE device of tests/tools/faulty_fs.py: bench/window_gap.py sets that up). The firmware,
// FIRMWARE_BYTES of it (16 MiB by default), is written to a temporary working folder; the
// window then copies it as when the device is found. Prints one line of results; exit 0
// when the copy reported "Done!".
#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool copyDone = false;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

bool verdictIn()
{
    return statusLog.Contains(wxT("\nDone!")) || statusLog.Contains(wxT("\nError! Please try again!"));
}

class GapApp : public wxApp {
public:
    GapApp(std::string device, long long bytes) : device_(std::move(device)), bytes_(bytes) {}

    bool OnInit() override
    {
        std::string pattern = (fs::temp_directory_path() / "tamo-gap-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        work_ = pattern;
        fs::current_path(work_);
        {
            std::vector<char> data(static_cast<size_t>(bytes_));
            std::mt19937 random(7);
            for (char& c : data)
                c = static_cast<char>(random());
            std::ofstream(work_ / "update.fup", std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        std::error_code ignored;
        fs::remove(fs::path(device_) / "update.fup", ignored);

        frame_ = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
        frame_->Show(true);
        appendStatus(wxT("File: update.fup"));
        restartPending = 0;  // no service here: only the copy is measured

        timer_.Bind(wxEVT_TIMER, &GapApp::OnTick, this);
        timer_.Start(10);
        return true;
    }

    int OnExit() override
    {
        std::error_code ignored;
        fs::current_path(fs::temp_directory_path(), ignored);
        fs::remove_all(work_, ignored);
        fs::remove(fs::path(device_) / "update.fup", ignored);
        return wxApp::OnExit();
    }

private:
    void OnTick(wxTimerEvent&)
    {
        const Clock::time_point now = Clock::now();
        ++ticks_;
        if (ticks_ == 20) {
            // The window has been up and ticking for a while: the device arrives.
            wxCommandEvent event(wxEVT_TEXT, ID_DRIVE_DETECTED);
            event.SetString(wxString::FromUTF8((device_ + "/").c_str()));
            frame_->GetEventHandler()->AddPendingEvent(event);
            posted_ = now;
            last_ = now;
            return;
        }
        if (ticks_ < 20)
            return;
        maxGap_ = std::max(maxGap_, msBetween(last_, now));
        last_ = now;
        if (verdictIn()) {
            timer_.Stop();
            copyDone = statusLog.Contains(wxT("\nDone!"));
            std::printf("window_gap: %lld bytes onto %s: copy+verdict %.0f ms, longest gap in event "
                        "handling %.1f ms (%d ticks of 10 ms), verdict %s\n",
                        bytes_, device_.c_str(), msBetween(posted_, now), maxGap_, ticks_ - 20,
                        copyDone ? "Done!" : "Error!");
            std::fflush(stdout);
            frame_->Close(true);
        }
    }

    std::string device_;
    long long bytes_;
    fs::path work_;
    Tamo_UpdaterFrame* frame_ = nullptr;
    wxTimer timer_;
    int ticks_ = 0;
    Clock::time_point posted_, last_;
    double maxGap_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVICE_FOLDER [FIRMWARE_BYTES]\n", argv[0]);
        return 2;
    }
    const long long bytes = argc > 2 ? std::atoll(argv[2]) : 16LL * 1024 * 1024;
    wxApp::SetInstance(new GapApp(argv[1], bytes));
    char* args[] = {argv[0], nullptr};
    int count = 1;
    const int status = wxEntry(count, args);
    return status == 0 && copyDone ? 0 : 1;
}
