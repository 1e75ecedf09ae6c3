// The window's drive-detected handler: copy, service, verdict; in-process on a real X
// server, with the scripted service manager and a real folder standing for the drive (a
// tmpfs mounted on it in a private mount namespace: the copy goes only onto the root of a
// mounted filesystem).
#include "fresh_controller.h"
#include "frame/Tamo_UpdaterMain.h"
#include "service/Service_Control.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>
#include <wx/log.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using fake_scm::Fn;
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

// Why a folder cannot be made a mounted filesystem here, or empty when it can.
std::string whyNoMounts()
{
    if (::geteuid() != 0)
        return "the drive must be a mounted filesystem: needs root for a private mount namespace";
    static const bool privateNamespace = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    if (!privateNamespace)
        return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    return {};
}

class DriveDetectedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = whyNoMounts();
        if (!why.empty())
            GTEST_SKIP() << why;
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
        if (frame)
            frame->Destroy();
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

    wxString driveId() const { return wxString::FromUTF8((drive.string() + "/").c_str()); }
    size_t startRequests() const { return fake_scm::callsOf(Fn::Start).size(); }

    tamo_test::TempWorkDir dir;
    std::unique_ptr<LogRecorder> log;
    fs::path drive;
    bool driveMounted = false;
    const std::string firmware = firmwareBytes();
    Tamo_UpdaterFrame* frame = nullptr;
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
    // A stopped service takes the start; a running one refuses it as the manager does.
    fake_scm::setState(c.start == Start::Accepted ? SERVICE_STOPPED : SERVICE_RUNNING);
    if (c.start == Start::Refused)
        fake_scm::failNext(Fn::Start, ERROR_ACCESS_DENIED);
    restartPending = c.pendingBefore;
    const size_t startsBefore = startRequests();
    const wxString before = statusLog;

    deliver(c.copy == Copy::NoSuchDrive ? wxString(wxT("/nonexistent-tamo-drive/")) : driveId());

    wxString expected = before;
    for (const char* line : c.lines)
        expected += wxString::FromUTF8(line);
    EXPECT_EQ(statusLog, expected);
    EXPECT_EQ(statusText->GetLabelText(), expected);
    EXPECT_EQ(restartPending, c.pendingAfter);
    EXPECT_EQ(startRequests() - startsBefore, c.start == Start::NotCalled ? 0u : 1u);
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
    deliver(driveId() + wxT("pre-"));
    EXPECT_EQ(entries(drive), std::set<std::string>{"pre-update.fup"});
    EXPECT_EQ(readFile(drive / "pre-update.fup"), firmware);
}

TEST_F(DriveDetectedTest, FileOfTheSameNameIsReplaced)
{
    std::ofstream(drive / "update.fup", std::ios::binary) << std::string(400 * 1024, 'x');
    openWindow();
    restartPending = 0;
    deliver(driveId());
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
    EXPECT_EQ(statusLog, before);
    EXPECT_TRUE(entries(drive).empty());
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

}  // namespace
