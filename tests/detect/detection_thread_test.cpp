// The detection thread in a real window on a real X server, with the WMI double behind the
// scanner: the one event it posts, its poll rhythm, and how it ends when asked to or when
// the window goes away.
#include "detect/Drive_Detected_Event.h"
#include "detect/Drive_Detector.h"
#include "detect/USB_Detection_Thread.h"
#include "drive_mounts.h"
#include "fake_wmi.h"
#include "frame/Tamo_UpdaterMain.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <wx/weakref.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using fake_wmi::Call;

fake_wmi::Layout deviceAt(const std::vector<std::wstring>& letters)
{
    fake_wmi::Partition p{fake_wmi::text(L"Disk #1, Partition #0"), {}};
    for (const std::wstring& l : letters)
        p.logicalDisks.push_back({fake_wmi::text(l)});
    return {fake_wmi::Drive{fake_wmi::text(L"Ardento TAMO USB Device"),
                            fake_wmi::text(L"\\\\.\\PHYSICALDRIVE1"), {p}}};
}

const fake_wmi::Layout kNoDevice = {};

// Holds a WMI call (a slow or stuck WMI) until the test lets it go.
class Gate {
public:
    void hold()
    {
        std::unique_lock<std::mutex> g(m_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return open_; });
    }
    bool waitUntilHeld(milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(m_);
        return changed_.wait_for(g, timeout, [this] { return held_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// When each pass began (a pass starts with its COM set-up).
class PassClock {
public:
    void record()
    {
        std::lock_guard<std::mutex> g(m_);
        starts_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> starts()
    {
        std::lock_guard<std::mutex> g(m_);
        return starts_;
    }

private:
    std::mutex m_;
    std::vector<Clock::time_point> starts_;
};

// What the detection thread did, in order: 'S' a scan began, 'Z' a poll's sleep began.
class Steps {
public:
    void add(char step)
    {
        std::lock_guard<std::mutex> g(m_);
        steps_ += step;
    }
    std::string get()
    {
        std::lock_guard<std::mutex> g(m_);
        return steps_;
    }

private:
    std::mutex m_;
    std::string steps_;
};

// The window under test. A test may hook the start of its destruction: by then its close
// handler has cut it off from detection, and the window is about to wait for the thread.
class ClosingFrame : public Tamo_UpdaterFrame {
public:
    using Tamo_UpdaterFrame::Tamo_UpdaterFrame;
    ~ClosingFrame() override
    {
        if (onDestroy)
            onDestroy();
    }
    std::function<void()> onDestroy;
};

struct Received {
    wxEventType type;
    int id;
    std::string text;
    bool hasObject;
    int integer;
    long extraLong;
    bool hasClientData;
    Drive_Volume volume;
};

class DetectionThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_wmi::reset(kNoDevice);
        detectedDrive = "";
        securityInitialized = false;
        std::ofstream(work_.path() / "update.fup") << "firmware";
        frame_ = new ClosingFrame(nullptr, "Tamo Updater");
        alive_ = frame_;
        // Handlers bound at run time come before the window's own table, so the events are
        // seen here and go no further.
        frame_->Bind(
            wxEVT_TEXT,
            [this](wxCommandEvent& e) {
                received_.push_back({e.GetEventType(), e.GetId(), e.GetString().ToStdString(),
                                     e.GetEventObject() != nullptr, e.GetInt(), e.GetExtraLong(),
                                     e.GetClientData() != nullptr, volumeOf(e)});
            },
            ID_DRIVE_DETECTED);
    }

    void TearDown() override
    {
        if (alive_) {
            alive_->Destroy();
            tamo_test::pumpUntil([this] { return !alive_; });
        }
        EXPECT_TRUE(waitForUSBDetectionEnd(milliseconds(3000))) << "a detection thread outlived its test";
        fake_wmi::reset(kNoDevice);
    }

    static bool threadEnded() { return waitForUSBDetectionEnd(milliseconds(0)); }

    // Runs the GUI until the detection thread has ended, then delivers what it posted.
    bool pumpUntilThreadEnded(milliseconds timeout = milliseconds(5000))
    {
        bool ended = tamo_test::pumpUntil(threadEnded, timeout);
        tamo_test::pumpEvents();
        return ended;
    }

    // Closes the window as the user does and runs the GUI until it is gone.
    bool closeWindow()
    {
        alive_->Close(true);
        return tamo_test::pumpUntil([this] { return !alive_; });
    }

    tamo_test::TempWorkDir work_;
    ClosingFrame* frame_ = nullptr;
    wxWeakRef<wxWindow> alive_;
    std::vector<Received> received_;
};

// ---- the one event ------------------------------------------------------------------------------

struct FoundCase {
    const char* name;
    fake_wmi::Layout layout;
    std::string drive;
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

class DetectionFinds : public DetectionThreadTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(DetectionFinds, PostsOneEventWhoseStringIsTheDriveTheScannerStored)
{
    fake_wmi::setLayout(GetParam().layout);
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(pumpUntilThreadEnded());

    ASSERT_EQ(received_.size(), 1u);
    const Received& e = received_[0];
    EXPECT_EQ(e.type, wxEVT_TEXT);
    EXPECT_EQ(e.id, 100103);
    EXPECT_EQ(e.text, GetParam().drive);
    EXPECT_EQ(e.text, detectedDrive.ToStdString()) << "exactly what getDrive returned";
    EXPECT_FALSE(e.hasObject) << "without an event object GetString is the stored text";
    EXPECT_EQ(e.integer, 0);
    EXPECT_EQ(e.extraLong, 0);
    EXPECT_FALSE(e.hasClientData);
    EXPECT_EQ(fake_wmi::calls(Call::CoInitializeEx), 1) << "the thread ends after the pass that found the drive";
}

const FoundCase kFoundCases[] = {
    {"DriveLetter", deviceAt({L"E:"}), "E:"},
    {"MountPointWithSpaces", deviceAt({L"/media/user/TAMO DISK/"}), "/media/user/TAMO DISK/"},
    {"TwoLettersStillOneEvent", deviceAt({L"E:", L"F:"}), "F:"},
};

INSTANTIATE_TEST_SUITE_P(Drives, DetectionFinds, ::testing::ValuesIn(kFoundCases),
                         [](const ::testing::TestParamInfo<FoundCase>& info) { return std::string(info.param.name); });

// ---- the volume behind the drive ----------------------------------------------------------------

struct VolumeCase {
    const char* name;
    std::wstring drive;  // what the scan finds
    Drive_Volume::State state;
    unsigned major;
    unsigned minor;
    std::uint64_t mountId;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class DetectionNamesTheVolume : public DetectionThreadTest, public ::testing::WithParamInterface<VolumeCase> {};

// The storage backend remembers which filesystem stood at each folder it hands out as a
// drive id (here as it would for a vfat partition 8:17 mounted with mount id 90, and for
// the root filesystem); the event hands that record to the window with the id. A drive id
// the backend never handed out names no volume the copy may trust.
TEST_P(DetectionNamesTheVolume, EventCarriesWhatTheBackendFoundBehindTheDrive)
{
    tamo::storage::rememberDriveMount("/media/user/TAMO", {8, 17, 90});
    tamo::storage::rememberDriveMount("/", {254, 1, 22});
    fake_wmi::setLayout(deviceAt({GetParam().drive}));
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(pumpUntilThreadEnded());

    ASSERT_EQ(received_.size(), 1u);
    const Drive_Volume& v = received_[0].volume;
    EXPECT_EQ(v.state, GetParam().state);
    EXPECT_EQ(v.major, GetParam().major);
    EXPECT_EQ(v.minor, GetParam().minor);
    EXPECT_EQ(v.mountId, GetParam().mountId);
    EXPECT_TRUE(v.volumeName.empty());
}

const VolumeCase kVolumeCases[] = {
    {"RememberedFolder", L"/media/user/TAMO/", Drive_Volume::identified, 8, 17, 90},
    {"RootFilesystem", L"/", Drive_Volume::identified, 254, 1, 22},
    {"FolderNeverHandedOut", L"/media/user/OTHER/", Drive_Volume::unidentified, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Volumes, DetectionNamesTheVolume, ::testing::ValuesIn(kVolumeCases),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

// ---- the poll rhythm ----------------------------------------------------------------------------

TEST_F(DetectionThreadTest, ScansAtOnceThenEvery200msAndEnds200msAfterPosting)
{
    PassClock clock;
    Steps steps;
    fake_wmi::setCallHook([&clock, &steps](Call call) {
        if (call != Call::CoInitializeEx)
            return;
        steps.add('S');
        clock.record();
        if (clock.starts().size() == 3) // the device is plugged in before the third pass
            fake_wmi::setLayout(deviceAt({L"E:"}));
    });
    // The thread uses `steps` and `clock` for its life: it has ended before they go.
    struct EndedFirst {
        ~EndedFirst() { waitForUSBDetectionEnd(milliseconds(5000)); }
    } endedFirst;
    // The thread as the window makes it, told to note each sleep as it begins.
    USB_Detection_Thread* thread = new USB_Detection_Thread(frame_, [&steps] { steps.add('Z'); });
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(tamo_test::pumpUntil(threadEnded));
    const Clock::time_point ended = Clock::now();
    tamo_test::pumpEvents();

    // A sleep ahead of the first scan would hold the first look for the device back.
    EXPECT_EQ(steps.get(), "SZSZSZ") << "the first scan runs at once; a sleep follows every scan, "
                                        "the one that posted too";
    const std::vector<Clock::time_point> starts = clock.starts();
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].text, "E:");

    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(ms(starts[i] - starts[i - 1]), 200) << "each sleep lasts 200 ms";
    EXPECT_GE(ms(ended - starts[2]), 200) << "the sleep after the scan that posted lasts 200 ms too";
}

TEST_F(DetectionThreadTest, FailingPassesAreRetriedLikeEmptyOnes)
{
    fake_wmi::setLayout(deviceAt({L"E:"}));
    fake_wmi::failNth(Call::ConnectServer, 0, WBEM_E_FAILED);
    fake_wmi::failNth(Call::PartitionQuery, 0, WBEM_E_FAILED);
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(pumpUntilThreadEnded());
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].text, "E:");
    EXPECT_EQ(fake_wmi::calls(Call::CoInitializeEx), 3);
    const fake_wmi::Counters c = fake_wmi::counters();
    EXPECT_EQ(c.liveObjects + c.liveBstrs + c.filledVariants, 0);
}

// ---- asked to end ---------------------------------------------------------------------------------

TEST_F(DetectionThreadTest, DeleteEndsItAtTheTopOfTheNextPollWithoutScanningOrPosting)
{
    Gate firstPass;
    fake_wmi::setCallHook([&firstPass](Call call) {
        // Held once the first pass has listed the (absent) drives.
        if (call == Call::NextDrive && fake_wmi::calls(Call::NextDrive) == 0)
            firstPass.hold();
    });

    USB_Detection_Thread* thread = new USB_Detection_Thread(frame_);
    ASSERT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(firstPass.waitUntilHeld(milliseconds(5000)));

    // The thread is inside its first scan, so it is alive for Delete; the device shows up
    // now and would be found by a second scan.
    EXPECT_EQ(thread->Delete(), wxTHREAD_NO_ERROR);
    fake_wmi::setLayout(deviceAt({L"E:"}));
    firstPass.open();

    ASSERT_TRUE(pumpUntilThreadEnded());
    EXPECT_EQ(fake_wmi::calls(Call::CoInitializeEx), 1) << "no scan after the request";
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(detectedDrive, "");
}

// ---- the window goes away -----------------------------------------------------------------------

TEST_F(DetectionThreadTest, ClosedWhileThePollSleeps)
{
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(tamo_test::pumpUntil([] { return fake_wmi::calls(Call::CoInitializeEx) >= 2; }));

    ASSERT_TRUE(closeWindow());
    EXPECT_TRUE(threadEnded()) << "the window's destruction waited for the thread";

    const int scans = fake_wmi::calls(Call::CoInitializeEx);
    fake_wmi::setLayout(deviceAt({L"E:"}));
    std::this_thread::sleep_for(milliseconds(450));
    tamo_test::pumpEvents();
    EXPECT_EQ(fake_wmi::calls(Call::CoInitializeEx), scans) << "no scan after the window went away";
    EXPECT_TRUE(received_.empty());
}

TEST_F(DetectionThreadTest, ClosedDuringASlowScanThatThenFindsTheDevice)
{
    Gate secondPass;
    fake_wmi::setCallHook([&secondPass](Call call) {
        if (call == Call::ConnectServer && fake_wmi::calls(Call::ConnectServer) == 1)
            secondPass.hold();
    });
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(tamo_test::pumpUntil([&secondPass] { return secondPass.waitUntilHeld(milliseconds(0)); }));

    // WMI answers once the window is being destroyed, by then with the device: the scan
    // stores its drive, but the window must not be posted to, and it waits for the thread.
    frame_->onDestroy = [&secondPass] {
        fake_wmi::setLayout(deviceAt({L"E:"}));
        secondPass.open();
    };
    ASSERT_TRUE(closeWindow());
    EXPECT_TRUE(threadEnded());
    tamo_test::pumpEvents();
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(detectedDrive, "E:") << "the scan itself ran to its end";
}

// After deleting a detached thread's object the library still runs on that thread: it
// drops the thread's per-thread data from tables in its static storage, and frees its
// per-thread values through thread-specific keys that the end of the process deletes. So
// the window must not be gone (and the process free to end) before the system thread has
// ended. Each case registers, during the detection thread's first scan, a slow piece of
// per-thread clean-up of one kind; slow here, it stands for a thread held back there on a
// busy machine.
std::atomic<bool> slowThreadEndDone{false};

void slowThreadEnd()
{
    std::this_thread::sleep_for(milliseconds(300));
    slowThreadEndDone = true;
}

// A thread-local object's destructor: runs after the library's steps on the thread.
struct SlowThreadLocal {
    bool armed = false;
    ~SlowThreadLocal()
    {
        if (armed)
            slowThreadEnd();
    }
};

thread_local SlowThreadLocal slowThreadLocal;

// A thread-specific key's destructor, as the library frees its per-thread values: runs
// after every thread-local destructor, in the first of the system's rounds of key
// destructors. Created here, after the library's keys and the window's own.
pthread_key_t slowKey()
{
    static pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, [](void*) { slowThreadEnd(); }) != 0)
            std::abort();
        return k;
    }();
    return key;
}

struct ThreadEndCase {
    const char* name;
    void (*arm)();
};

void PrintTo(const ThreadEndCase& c, std::ostream* os) { *os << c.name; }

const ThreadEndCase kThreadEndCases[] = {
    {"ThreadLocalDestructor", [] { slowThreadLocal.armed = true; }},
    {"ThreadSpecificKeyDestructor", [] { pthread_setspecific(slowKey(), &slowThreadEndDone); }},
};

class DetectionThreadEnd : public DetectionThreadTest,
                           public ::testing::WithParamInterface<ThreadEndCase> {};

TEST_P(DetectionThreadEnd, ClosedWindowIsGoneOnlyAfterTheThreadHasEnded)
{
    slowThreadEndDone = false;
    static void (*arm)() = nullptr;
    arm = GetParam().arm;
    fake_wmi::setCallHook([](Call call) {
        if (call == Call::CoInitializeEx)
            arm();
    });
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    ASSERT_TRUE(tamo_test::pumpUntil([] { return fake_wmi::calls(Call::CoInitializeEx) >= 1; }));

    ASSERT_TRUE(closeWindow());
    EXPECT_TRUE(slowThreadEndDone) << "the window went away while the detection thread was still ending";
    EXPECT_TRUE(threadEnded());
}

INSTANTIATE_TEST_SUITE_P(CleanUps, DetectionThreadEnd, ::testing::ValuesIn(kThreadEndCases),
                         [](const ::testing::TestParamInfo<ThreadEndCase>& i) { return std::string(i.param.name); });

TEST_F(DetectionThreadTest, EventQueuedWhenTheWindowIsClosedIsDropped)
{
    fake_wmi::setLayout(deviceAt({L"E:"}));
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    // The event is queued but the GUI has not run yet: the user closes the window first.
    ASSERT_TRUE(waitForUSBDetectionEnd(milliseconds(5000)));

    ASSERT_TRUE(closeWindow());
    EXPECT_TRUE(received_.empty()) << "the close ends the run: a queued drive event is not handled";
}

TEST_F(DetectionThreadTest, ClosingAWindowWithoutDetectionDoesNotWait)
{
    // A second window (no thread reports to it) comes and goes while detection runs.
    ASSERT_EQ(frame_->startUSBDetectionThread(), 1);
    Tamo_UpdaterFrame* other = new Tamo_UpdaterFrame(nullptr, "other");
    wxWeakRef<wxWindow> otherAlive(other);
    other->Close(true);
    ASSERT_TRUE(tamo_test::pumpUntil([&otherAlive] { return !otherAlive; }));
    EXPECT_FALSE(threadEnded()) << "detection goes on for its own window";
}

// A scan stuck in WMI for good: closing must still end the process, at once and without
// tearing down globals under the stuck thread; the status tells it did not end cleanly.
TEST_F(DetectionThreadTest, ClosedWhileAScanNeverReturnsEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Gate never;
            fake_wmi::setCallHook([&never](Call call) {
                if (call == Call::ConnectServer)
                    never.hold();
            });
            frame_->startUSBDetectionThread();
            never.waitUntilHeld(milliseconds(5000));
            // This process ends without running destructors: leave no folder behind.
            std::error_code ec;
            std::filesystem::remove_all(work_.path(), ec);
            closeWindow();
            std::fprintf(stderr, "the close returned\n");
            std::exit(3);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

} // namespace
