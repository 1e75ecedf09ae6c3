// The window's drive-detected handler: copy, service, verdict; in-process on a real X
// server, with the scripted service manager and a real folder standing for the drive (a
// tmpfs mounted on it in a private mount namespace: the copy goes only onto the root of a
// mounted filesystem). The copy runs on a worker thread; the window reports it when it has
// ended and holds a close that comes meanwhile.
#include "copy_seam.h"
#include "no_threads.h"
#include "test_status.h"
#include "fresh_controller.h"
#include "frame/Tamo_UpdaterMain.h"
#include "service/Service_Control.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using fake_scm::Fn;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

const char* const copiedLine = "\nCopied file to TAMO!";
const char* const failedLine = "\nFailed to copy file to TAMO!";
const char* const restartedLine = "\nService has been restarted!";
const char* const notRestartedLine = "\nService failed to restart!";
const char* const doneLine = "\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update.";
const char* const errorLine = "\nError! Please try again!";

std::string firmwareBytes()
{
    std::string out(150 * 1024 + 3, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return out;
}

std::optional<std::string> readFile(const fs::path& path)
{
    if (!fs::is_regular_file(path))
        return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Handles the window's events for a while, whatever happens.
void pumpFor(milliseconds period)
{
    tamo_test::pumpUntil([] { return false; }, period);
}

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// Everything the library would log (and, in the GUI, show as a dialog).
class LogRecorder : public wxLog {
public:
    LogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogRecorder() override { wxLog::SetActiveTarget(previous_); }
    std::vector<wxString> seen;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { seen.push_back(msg); }

private:
    wxLog* previous_;
};

class DriveDetectedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = tamo_test::whyNoPrivateMounts();
        if (!why.empty())
            return tamo_test::setUpFailed(why);
        copy_seam::reset();
        fake_scm::freshController();
        ASSERT_EQ(serviceControl->init(), 1);
        statusLog.clear();
        // Whatever the library would log, and in the GUI show as a dialog over the window,
        // lands here instead; a dialog would also stall the test.
        log = std::make_unique<LogRecorder>();
        drive = dir.path() / "drive";
        fs::create_directory(drive);
        ASSERT_EQ(::mount("tamo-drive", drive.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
        driveMounted = true;
    }
    void TearDown() override
    {
        // A copy still held by a failed test must not keep the window's teardown waiting.
        copy_seam::release();
        if (frame) {
            frame->Destroy();
            EXPECT_TRUE(tamo_test::pumpUntil([this] { return !frame; }));
        }
        tamo_test::pumpEvents();
        if (driveMounted)
            ::umount2(drive.c_str(), MNT_DETACH);
        if (!log)
            return;
        // The user hears of every outcome through the status log only.
        EXPECT_TRUE(log->seen.empty()) << "logged: " << log->seen.front();
        log.reset();
    }

    // The firmware in the working folder, then the window that picks it up.
    void openWindow(bool firmwareIsFolder = false)
    {
        if (firmwareIsFolder)
            fs::create_directory(dir.path() / "update.fup");
        else
            std::ofstream(dir.path() / "update.fup", std::ios::binary) << firmware;
        frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
        frame->setTransferOptions(options);
        frame->Show(true);
        appendStatus(wxT("File: update.fup"));
    }

    // Posts the event as the detection thread does and lets the main loop handle it.
    void deliver(const wxString& driveId, int id = ID_DRIVE_DETECTED, wxEventType type = wxEVT_TEXT)
    {
        wxCommandEvent event(type, id);
        event.SetString(driveId);
        frame->GetEventHandler()->AddPendingEvent(event);
        tamo_test::pumpEvents();
    }

    // Delivers the event and runs the window until the transfer's verdict is in the log.
    bool deliverAndWaitForVerdict(const wxString& driveId)
    {
        deliver(driveId);
        return tamo_test::pumpUntil([] {
            return statusLog.EndsWith(wxString::FromUTF8(doneLine)) ||
                   statusLog.EndsWith(wxString::FromUTF8(errorLine));
        });
    }

    // Runs the window until it is gone.
    bool pumpUntilClosed() { return tamo_test::pumpUntil([this] { return !frame; }); }

    wxString driveId() const { return wxString::FromUTF8((drive.string() + "/").c_str()); }
    size_t startRequests() const { return fake_scm::callsOf(Fn::Start).size(); }

    tamo_test::TempWorkDir dir;
    std::unique_ptr<LogRecorder> log;
    fs::path drive;
    bool driveMounted = false;
    const std::string firmware = firmwareBytes();
    // Cleared by the library when the window is deleted.
    wxWeakRef<Tamo_UpdaterFrame> frame;
    // The window's transfer: every copy through the seam.
    Transfer_Options options = seamOptions();

    static Transfer_Options seamOptions()
    {
        Transfer_Options o;
        o.copy = copy_seam::copy;
        return o;
    }
};

enum class Copy { Ok, SourceIsFolder, NoSuchDrive, DestinationIsFolder };
enum class Start { Accepted, Refused, NotCalled };

struct OutcomeCase {
    const char* what;
    Copy copy;
    int pendingBefore;
    Start start;
    std::vector<const char*> lines;
    int pendingAfter;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.what; }

class Outcomes : public DriveDetectedTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, LinesFlagServiceAndFile)
{
    const OutcomeCase& c = GetParam();
    openWindow(c.copy == Copy::SourceIsFolder);
    if (c.copy == Copy::DestinationIsFolder)
        fs::create_directory(drive / "update.fup");
    // A stopped service takes the start, unless the manager refuses it.
    fake_scm::setState(SERVICE_STOPPED);
    if (c.start == Start::Refused)
        fake_scm::failNext(Fn::Start, ERROR_ACCESS_DENIED);
    restartPending = c.pendingBefore;
    const size_t startsBefore = startRequests();
    const wxString before = statusLog;

    ASSERT_TRUE(deliverAndWaitForVerdict(c.copy == Copy::NoSuchDrive ? wxString(wxT("/nonexistent-tamo-drive/"))
                                                                     : driveId()));
    // The verdict is the last line: nothing more comes afterwards.
    pumpFor(milliseconds(50));

    wxString expected = before;
    for (const char* line : c.lines)
        expected += wxString::FromUTF8(line);
    EXPECT_EQ(statusLog, expected);
    EXPECT_EQ(statusText->GetLabelText(), expected);
    EXPECT_EQ(restartPending, c.pendingAfter);
    EXPECT_EQ(startRequests() - startsBefore, c.start == Start::NotCalled ? 0u : 1u);
    EXPECT_EQ(copy_seam::calls(), 1);
    // Off the window's thread.
    EXPECT_FALSE(copy_seam::ranOnWindowThread());
    switch (c.copy) {
    case Copy::Ok:
        EXPECT_EQ(readFile(drive / "update.fup"), firmware);
        EXPECT_EQ(entries(drive), std::set<std::string>{"update.fup"});
        break;
    case Copy::DestinationIsFolder:
        EXPECT_TRUE(fs::is_directory(drive / "update.fup"));
        EXPECT_EQ(entries(drive), std::set<std::string>{"update.fup"});
        break;
    default:
        EXPECT_TRUE(entries(drive).empty());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{"copied_started", Copy::Ok, 1, Start::Accepted, {copiedLine, restartedLine, doneLine}, 0},
        OutcomeCase{"copied_start_refused", Copy::Ok, 1, Start::Refused, {copiedLine, notRestartedLine, doneLine}, 1},
        OutcomeCase{"copied_nothing_owed", Copy::Ok, 0, Start::NotCalled, {copiedLine, doneLine}, 0},
        OutcomeCase{"failed_started", Copy::SourceIsFolder, 1, Start::Accepted, {failedLine, restartedLine, errorLine}, 0},
        OutcomeCase{"failed_start_refused", Copy::NoSuchDrive, 1, Start::Refused, {failedLine, notRestartedLine, errorLine}, 1},
        OutcomeCase{"failed_nothing_owed", Copy::DestinationIsFolder, 0, Start::NotCalled, {failedLine, errorLine}, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DriveDetectedTest, DestinationIsTheDriveIdFollowedDirectlyByTheName)
{
    openWindow();
    restartPending = 0;
    ASSERT_TRUE(deliverAndWaitForVerdict(driveId() + wxT("pre-")));
    EXPECT_EQ(entries(drive), std::set<std::string>{"pre-update.fup"});
    EXPECT_EQ(readFile(drive / "pre-update.fup"), firmware);
}

TEST_F(DriveDetectedTest, FileOfTheSameNameIsReplaced)
{
    std::ofstream(drive / "update.fup", std::ios::binary) << std::string(400 * 1024, 'x');
    openWindow();
    restartPending = 0;
    ASSERT_TRUE(deliverAndWaitForVerdict(driveId()));
    EXPECT_EQ(readFile(drive / "update.fup"), firmware);
    EXPECT_EQ(entries(drive), std::set<std::string>{"update.fup"});
    EXPECT_TRUE(statusLog.EndsWith(wxString::FromUTF8(doneLine)));
}

TEST_F(DriveDetectedTest, OnlyTheDriveDetectedIdAndTypeCopy)
{
    openWindow();
    restartPending = 0;
    const wxString before = statusLog;
    deliver(driveId(), ID_DRIVE_DETECTED + 1);
    deliver(driveId(), ID_DRIVE_DETECTED, wxEVT_BUTTON);
    pumpFor(milliseconds(200));
    EXPECT_EQ(copy_seam::calls(), 0);
    EXPECT_EQ(statusLog, before);
    EXPECT_TRUE(entries(drive).empty());
}

TEST_F(DriveDetectedTest, OneTransferPerWindowEvenWhenTheDeviceIsReportedAgainMidCopy)
{
    openWindow();
    restartPending = 0;
    copy_seam::hold();
    deliver(driveId());
    ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(5000)));
    deliver(driveId() + wxT("again-"));
    copy_seam::release();
    ASSERT_TRUE(tamo_test::pumpUntil([] { return statusLog.EndsWith(wxString::FromUTF8(doneLine)); }));
    deliver(driveId() + wxT("later-"));
    pumpFor(milliseconds(100));
    EXPECT_EQ(copy_seam::calls(), 1);
    EXPECT_EQ(entries(drive), std::set<std::string>{"update.fup"});
    EXPECT_EQ(statusLog, wxString(wxT("File: update.fup")) + wxString::FromUTF8(copiedLine) +
                             wxString::FromUTF8(doneLine));
}

// A system out of threads for the copy: the copy fails rather than run on the window's
// thread (where a device that stops answering would freeze the window for good), nothing
// reaches the device, and the service is given back as after any failed copy.
TEST_F(DriveDetectedTest, WithoutAThreadForTheCopyItFailsAndTheServiceIsGivenBack)
{
    openWindow();
    fake_scm::setState(SERVICE_STOPPED);
    restartPending = 1;
    const size_t startsBefore = startRequests();
    const wxString before = statusLog;
    {
        No_Threads noThreads;
        ASSERT_TRUE(deliverAndWaitForVerdict(driveId()));
        EXPECT_GE(noThreads.refused(), 1);
    }
    pumpFor(milliseconds(50));
    EXPECT_EQ(statusLog, before + wxString::FromUTF8(failedLine) + wxString::FromUTF8(restartedLine) +
                             wxString::FromUTF8(errorLine));
    EXPECT_EQ(restartPending, 0);
    EXPECT_EQ(startRequests() - startsBefore, 1u);
    EXPECT_EQ(copy_seam::calls(), 0);
    EXPECT_TRUE(entries(drive).empty());
}

// A close while the firmware is on its way: held, never refused, until the copy's lines are
// in the log; then the service is given back as any close gives it back, and the window goes.
// The copy is held mid-way until the test lets it go. The service refuses the start after
// the copy, so the close still owes it one and asks again.
class HeldClose : public DriveDetectedTest {
protected:
    void SetUp() override
    {
        DriveDetectedTest::SetUp();
        openWindow();
        restartPending = 1;
        fake_scm::setState(SERVICE_STOPPED);
        fake_scm::failNext(Fn::Start, ERROR_ACCESS_DENIED);
        copy_seam::hold();
        deliver(driveId());
        ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(5000)));
        logBefore = statusLog;
        callsBefore = fake_scm::calls().size();
    }

    std::vector<Fn> serviceCallsSince() const
    {
        std::vector<Fn> out;
        for (size_t i = callsBefore; i < fake_scm::calls().size(); ++i)
            out.push_back(fake_scm::calls()[i].fn);
        return out;
    }

    void expectReportedServiceGivenBackAndClosed()
    {
        EXPECT_EQ(statusLog, logBefore + wxString::FromUTF8(copiedLine) + wxString::FromUTF8(notRestartedLine) +
                                 wxString::FromUTF8(doneLine));
        // After the copy: the start, refused. At close: still owed and not running, so asked again.
        // Each start comes after a look at the service, which might still be stopping.
        EXPECT_EQ(serviceCallsSince(), (std::vector<Fn>{Fn::Query, Fn::Start, Fn::Query, Fn::Start}));
        EXPECT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_START_PENDING));
        EXPECT_EQ(readFile(drive / "update.fup"), firmware);
        EXPECT_FALSE(copy_seam::ranOnWindowThread());
    }

    // Runs `wait`, which waits for the copy right there; the copy is let go a little later,
    // from elsewhere.
    static void waitWhileTheCopyIsLetGoShortlyAfter(const std::function<void()>& wait)
    {
        std::thread releaser([] {
            std::this_thread::sleep_for(milliseconds(200));
            copy_seam::release();
        });
        wait();
        releaser.join();
        EXPECT_TRUE(copy_seam::returned());
    }

    wxString logBefore;
    size_t callsBefore = 0;
};

TEST_F(HeldClose, MidCopyTheWindowStaysAndAnswersUntilTheLinesAreIn)
{
    // The window still handles its events while the copy is held.
    bool answered = false;
    frame->CallAfter([&answered] { answered = true; });
    EXPECT_TRUE(tamo_test::pumpUntil([&answered] { return answered; }, milliseconds(2000)));

    EXPECT_TRUE(frame->Close(false));  // not refused
    pumpFor(milliseconds(300));
    ASSERT_TRUE(frame) << "the window went away in the middle of the copy";
    EXPECT_FALSE(frame->IsBeingDeleted());
    EXPECT_EQ(statusLog, logBefore);
    EXPECT_TRUE(serviceCallsSince().empty()) << "the service was touched while the copy still ran";

    copy_seam::release();
    ASSERT_TRUE(pumpUntilClosed());
    expectReportedServiceGivenBackAndClosed();
}

TEST_F(HeldClose, WhileTheCompletionIsQueued)
{
    tamo_test::pumpEvents();
    ASSERT_FALSE(wxTheApp->HasPendingEvents());
    copy_seam::release();
    // The copy ends and its completion is queued for the window, which has not run since.
    ASSERT_TRUE(copy_seam::waitUntilReturned(milliseconds(5000)));
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (!wxTheApp->HasPendingEvents() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(wxTheApp->HasPendingEvents());
    ASSERT_EQ(statusLog, logBefore);

    EXPECT_TRUE(frame->Close(false));
    ASSERT_TRUE(pumpUntilClosed());
    expectReportedServiceGivenBackAndClosed();
}

TEST_F(HeldClose, ThatCannotBeHeldWaitsForTheCopyAndReportsItFirst)
{
    // The copy is let go a little later, from elsewhere: the window waits for it here.
    waitWhileTheCopyIsLetGoShortlyAfter([this] { frame->Close(true); });
    ASSERT_TRUE(pumpUntilClosed());
    expectReportedServiceGivenBackAndClosed();
}

TEST_F(HeldClose, AWindowDeletedWithoutACloseWaitsForTheCopy)
{
    waitWhileTheCopyIsLetGoShortlyAfter([this] { delete frame.get(); });
    EXPECT_FALSE(frame);
    EXPECT_EQ(readFile(drive / "update.fup"), firmware);
}

// Windows asks whether the session may end: not while the copy runs. When it ends all the
// same, the copy's verdict and the service come before the process ends (the library then
// deletes the window and exits, without a close).
TEST_F(HeldClose, TheSessionMayNotEndMidCopyAndItsEndWaitsForTheVerdictAndGivesTheServiceBack)
{
    wxCloseEvent query(wxEVT_QUERY_END_SESSION);
    query.SetCanVeto(true);
    frame->answerSessionEndQuery(query);
    EXPECT_TRUE(query.GetVeto());
    EXPECT_TRUE(serviceCallsSince().empty());

    waitWhileTheCopyIsLetGoShortlyAfter([this] { frame->settleAtSessionEnd(); });
    expectReportedServiceGivenBackAndClosed();
}

// A device that stops answering mid-copy: the copy is held at its start without reporting
// any progress (a write that never returns) until the test lets it go. The window gives it
// up once it has gone the stall limit without progress, shortened here through its options.
class StalledCopy : public DriveDetectedTest {
protected:
    static constexpr milliseconds limit{400};

    void SetUp() override
    {
        DriveDetectedTest::SetUp();
        options.stallLimit = limit;
        openWindow();
        restartPending = 1;
        fake_scm::setState(SERVICE_STOPPED);
        copy_seam::hold();
        deliver(driveId());
        ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(5000)));
        logBefore = statusLog;
        started = std::chrono::steady_clock::now();
    }
    void TearDown() override
    {
        // A worker still stuck would end the process with the window: let it come back
        // and be collected first.
        copy_seam::release();
        if (copy_seam::waitUntilInside(milliseconds(0))) {
            EXPECT_TRUE(copy_seam::waitUntilReturned(milliseconds(5000)));
        }
        pumpFor(milliseconds(100));
        DriveDetectedTest::TearDown();
    }

    bool pumpUntilVerdict(milliseconds timeout = milliseconds(5000))
    {
        return tamo_test::pumpUntil([] { return statusLog.EndsWith(wxString::FromUTF8(errorLine)) ||
                                                statusLog.EndsWith(wxString::FromUTF8(doneLine)); },
                                    timeout);
    }
    wxString givenUpLog() const
    {
        return logBefore + wxString::FromUTF8(failedLine) + wxString::FromUTF8(restartedLine) +
               wxString::FromUTF8(errorLine);
    }

    wxString logBefore;
    std::chrono::steady_clock::time_point started;
};

TEST_F(StalledCopy, IsGivenUpWithAFailedVerdictAndTheServiceBackAndItsLateEndNamesNothing)
{
    ASSERT_TRUE(pumpUntilVerdict());
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    EXPECT_EQ(statusLog, givenUpLog());
    EXPECT_EQ(restartPending, 0);
    EXPECT_EQ(startRequests(), 1u);
    EXPECT_FALSE(copy_seam::returned()) << "the verdict waited for the copy";

    // The device answers again: the worker finishes what it was doing, but the verdict
    // shown is final and nothing is put under the firmware's name.
    copy_seam::release();
    ASSERT_TRUE(copy_seam::waitUntilReturned(milliseconds(5000)));
    pumpFor(milliseconds(200));
    EXPECT_EQ(statusLog, givenUpLog());
    EXPECT_TRUE(entries(drive).empty()) << "left on the drive: " << *entries(drive).begin();

    frame->Close(false);
    ASSERT_TRUE(pumpUntilClosed());
    EXPECT_EQ(startRequests(), 1u);
}

TEST_F(StalledCopy, AfterTheVerdictACloseEndsTheProcessWhileTheWorkerIsStillStuck)
{
    // The library would wait for the stuck worker at exit, forever: once the window has
    // given the service back and goes, the process ends at once, saying it did not end
    // cleanly. Run in a process of its own, as it ends the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!pumpUntilVerdict())
                std::exit(3);
            std::fprintf(stderr, "log %s; starts %zu\n", statusLog == givenUpLog() ? "as given up" : "other",
                         startRequests());
            // This process ends without running destructors: leave no folder behind (the
            // drive's mount goes with the process's own mount namespace, its folder not).
            ::umount2(drive.c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(dir.path(), ec);
            frame->Close(false);
            pumpUntilClosed();
            std::exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "log as given up; starts 1");
}

TEST_F(StalledCopy, ACloseThatCannotBeHeldWaitsNoLongerThanTheStallLimit)
{
    frame->Close(true);
    EXPECT_EQ(statusLog, givenUpLog());
    EXPECT_FALSE(copy_seam::returned());
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
}

TEST_F(StalledCopy, ASlowDeviceThatKeepsTakingDataIsNotGivenUp)
{
    // A piece every 50 ms for five stall limits: slow, not stuck.
    copy_seam::trickle(milliseconds(50));
    pumpFor(limit * 5);
    EXPECT_EQ(statusLog, logBefore);
    copy_seam::release();
    ASSERT_TRUE(pumpUntilVerdict());
    EXPECT_EQ(statusLog, logBefore + wxString::FromUTF8(copiedLine) + wxString::FromUTF8(restartedLine) +
                             wxString::FromUTF8(doneLine));
    EXPECT_TRUE(readFile(drive / "update.fup") == firmware);
}

TEST_F(DriveDetectedTest, LogRecorderCatchesTheLibrarysReports)
{
    // What the fixture's check of the log rests on: a failing library copy is caught.
    EXPECT_FALSE(wxCopyFile(wxT("./no-such.fup"), driveId() + wxT("x.fup"), true));
    EXPECT_FALSE(log->seen.empty());
    log->seen.clear();
}

struct FramePeek : Tamo_UpdaterFrame {
    static const wxEventTable& table() { return sm_eventTable; }
};

TEST(DriveDetectedEntry, SecondEntryOfTheTableTakesExactlyTheDriveDetectedId)
{
    const wxEventTableEntry& entry = FramePeek::table().entries[1];
    EXPECT_EQ(entry.m_eventType, wxEVT_TEXT);
    EXPECT_EQ(entry.m_id, 100103);
    EXPECT_EQ(entry.m_lastId, wxID_ANY);
    EXPECT_EQ(FramePeek::table().entries[2].m_eventType, wxEVT_NULL);  // then the end marker
}

// Cases that hold the copy mid-way on its worker, to look at the service meanwhile.
class HeldCopy : public DriveDetectedTest {};

// The system starts the storage service again by itself (a device's arrival is one of its
// triggers), so when the device is found it may be running again: it is stopped again,
// without a line in the log, and the copy starts only once it has stopped.
TEST_F(HeldCopy, AServiceRunningAgainWhenTheDeviceIsFoundIsStoppedBeforeTheCopy)
{
    openWindow();
    restartPending = 1;
    fake_scm::setState(SERVICE_RUNNING);
    fake_scm::queueStatuses({{SERVICE_RUNNING, 0, 0}, {SERVICE_STOP_PENDING, 1, 1000}, {SERVICE_STOP_PENDING, 2, 1000},
                             {SERVICE_STOPPED, 0, 0}});
    const wxString before = statusLog;
    copy_seam::hold();
    deliver(driveId());
    ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(10000)));
    EXPECT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_STOPPED)) << "the copy began before the service had stopped";
    EXPECT_EQ(fake_scm::callsOf(Fn::Control).size(), 1u);
    EXPECT_EQ(fake_scm::queuedStatuses(), 0u);
    EXPECT_EQ(statusLog, before);
    copy_seam::release();
    ASSERT_TRUE(tamo_test::pumpUntil([] { return statusLog.EndsWith(wxString::FromUTF8(doneLine)); }));
    EXPECT_EQ(statusLog, before + wxString::FromUTF8(copiedLine) + wxString::FromUTF8(restartedLine) +
                             wxString::FromUTF8(doneLine));
    EXPECT_EQ(restartPending, 0);
    EXPECT_EQ(startRequests(), 1u);
    EXPECT_EQ(readFile(drive / "update.fup"), firmware);
}

// Started again by the system while the firmware went onto the device: the service runs,
// which is what the program owed it.
TEST_F(HeldCopy, AServiceRunningAgainAfterTheCopyCountsAsRestarted)
{
    openWindow();
    restartPending = 1;
    fake_scm::setState(SERVICE_STOPPED);
    const wxString before = statusLog;
    copy_seam::hold();
    deliver(driveId());
    ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(5000)));
    fake_scm::setState(SERVICE_RUNNING);
    copy_seam::release();
    ASSERT_TRUE(tamo_test::pumpUntil([] { return statusLog.EndsWith(wxString::FromUTF8(doneLine)); }));
    EXPECT_EQ(statusLog, before + wxString::FromUTF8(copiedLine) + wxString::FromUTF8(restartedLine) +
                             wxString::FromUTF8(doneLine));
    EXPECT_EQ(restartPending, 0);
    EXPECT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_RUNNING));
    // Nothing owed any more: the close leaves the service alone.
    const size_t callsBefore = fake_scm::calls().size();
    frame->Close(false);
    ASSERT_TRUE(pumpUntilClosed());
    EXPECT_EQ(fake_scm::calls().size(), callsBefore);
}

// A close that comes while the window waits for the service to stop before the copy: the
// window stays and answers, and the close is carried out once the copy has been reported,
// as a close during the copy is. One that cannot be refused is taken the same way.
TEST_F(DriveDetectedTest, ACloseWhileTheServiceIsStoppedAgainWaitsForTheVerdict)
{
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "a close that cannot be refused" : "a close that can be refused");
        fs::remove(drive / "update.fup");
        statusLog.clear();
        openWindow();
        restartPending = 1;
        fake_scm::reset();
        fake_scm::setState(SERVICE_RUNNING);
        fake_scm::queueStatuses({{SERVICE_RUNNING, 0, 0}, {SERVICE_STOP_PENDING, 1, 1000},
                                 {SERVICE_STOP_PENDING, 2, 1000}, {SERVICE_STOPPED, 0, 0}});
        bool stillThere = false;
        fake_scm::onQuery([this, force, &stillThere](int query) {
            if (query != 3)
                return;
            frame->Close(force);
            stillThere = frame && !frame->IsBeingDeleted() && !wxTheApp->IsScheduledForDestruction(frame.get());
        });
        const wxString before = statusLog;
        deliver(driveId());
        ASSERT_TRUE(pumpUntilClosed());
        fake_scm::onQuery(nullptr);
        EXPECT_TRUE(stillThere);
        EXPECT_EQ(statusLog, before + wxString::FromUTF8(copiedLine) + wxString::FromUTF8(restartedLine) +
                                 wxString::FromUTF8(doneLine));
        EXPECT_EQ(readFile(drive / "update.fup"), firmware);
        EXPECT_EQ(startRequests(), 1u);
        EXPECT_EQ(restartPending, 0);
    }
}

// While the copy runs, a line under the log tells the technician so; the log's own label
// stays equal to the log, and the line goes when the verdict comes.
TEST_F(HeldCopy, ALineUnderTheLogShowsTheCopyUntilItsVerdict)
{
    openWindow();
    restartPending = 0;
    const auto progressLine = [this]() -> wxStaticText* {
        for (wxWindow* child : frame->GetChildren()) {
            if (child != statusText)
                return wxDynamicCast(child, wxStaticText);
        }
        return nullptr;
    };
    EXPECT_EQ(progressLine(), nullptr);
    // The window resized while the log is its only child (the user, or its fit to a longer
    // log): the library spreads the label over the whole client area.
    frame->SendSizeEvent();
    EXPECT_EQ(statusText->GetSize(), frame->GetClientSize());
    copy_seam::hold();
    deliver(driveId());
    ASSERT_TRUE(copy_seam::waitUntilInside(milliseconds(5000)));
    ASSERT_TRUE(tamo_test::pumpUntil([&] { return progressLine() != nullptr; }));
    wxStaticText* const line = progressLine();
    EXPECT_EQ(line->GetLabelText(), wxT("Copying update.fup to TAMO"));
    EXPECT_EQ(statusText->GetLabelText(), statusLog);
    EXPECT_EQ(statusLog, wxT("File: update.fup"));
    // Below the log's last line, white on the window's black, inside the window; the log's
    // label (spread over the window while it was the only child) no longer reaches over it.
    EXPECT_GE(line->GetPosition().y, statusText->GetPosition().y + statusText->GetBestSize().y);
    EXPECT_LE(statusText->GetRect().GetBottom(), line->GetPosition().y)
        << "log label " << statusText->GetSize().x << "x" << statusText->GetSize().y << " at y "
        << statusText->GetPosition().y << ", line at y " << line->GetPosition().y;
    EXPECT_EQ(line->GetForegroundColour(), *wxWHITE);
    // As large as its whole text in its 12-point font, once the toolkit has taken the font
    // up (at the latest with the next refresh): nothing of it cut off.
    EXPECT_EQ(line->GetFont().GetPointSize(), 12);
    EXPECT_TRUE(tamo_test::pumpUntil(
        [line] { return line->GetSize().x >= line->GetBestSize().x && line->GetSize().y >= line->GetBestSize().y; },
        milliseconds(2000)))
        << "size " << line->GetSize().x << "x" << line->GetSize().y << ", text " << line->GetBestSize().x << "x"
        << line->GetBestSize().y;
    const wxSize client = frame->GetClientSize();
    EXPECT_LE(line->GetPosition().y + line->GetBestSize().y, client.y);
    EXPECT_LE(line->GetPosition().x + line->GetBestSize().x, client.x);

    copy_seam::release();
    ASSERT_TRUE(tamo_test::pumpUntil([] { return statusLog.EndsWith(wxString::FromUTF8(doneLine)); }));
    EXPECT_EQ(progressLine(), nullptr);
    EXPECT_EQ(frame->GetChildren().GetCount(), 1u);
    EXPECT_EQ(statusText->GetLabelText(), statusLog);
}

}  // namespace
