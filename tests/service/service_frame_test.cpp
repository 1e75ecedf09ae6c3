// The window's service steps, in-process on a real X server with the scripted
// service manager: the start-up step's status lines and flag, and the close handler.
#include "fresh_controller.h"
#include "frame/Tamo_UpdaterMain.h"
#include "service/Service_Control.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <vector>

using fake_scm::Fn;

namespace {

class ServiceFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scm::freshController();
        restartPending = 1;
        statusLog.clear();
        std::ofstream(dir.path() / "update.fup") << "firmware";
        frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
        frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
            if (e.GetEventObject() == frame)
                destroyed = true;
            e.Skip();
        });
        frame->Show(true);
    }
    void TearDown() override
    {
        if (!destroyed)
            frame->Destroy();
        tamo_test::pumpEvents();
    }

    std::vector<Fn> callSequence() const
    {
        std::vector<Fn> out;
        for (const auto& c : fake_scm::calls())
            out.push_back(c.fn);
        return out;
    }

    tamo_test::TempWorkDir dir;
    Tamo_UpdaterFrame* frame = nullptr;
    bool destroyed = false;
};

// Taken during static initialisation, before any test can change the flag.
const int restartPendingAtStart = restartPending;

// Access to the frame's static event table.
struct FramePeek : Tamo_UpdaterFrame {
    static const wxEventTable& table() { return sm_eventTable; }
};

TEST(ServiceFrameStatic, RestartIsOwedFromTheStartAndTheCloseEntryComesFirst)
{
    EXPECT_EQ(restartPendingAtStart, 1);
    const wxEventTableEntry& first = FramePeek::table().entries[0];
    EXPECT_EQ(first.m_eventType, wxEVT_CLOSE_WINDOW);
    EXPECT_EQ(first.m_id, wxID_ANY);
    EXPECT_EQ(first.m_lastId, wxID_ANY);
    EXPECT_NE(serviceControl, nullptr);
}

enum class Setup { Running, RunningStopRefused, Stopped, NoService, NoManager, AccessDenied };

struct PrepareCase {
    const char* what;
    Setup setup;
    std::vector<const char*> lines;  // after the "File: " line
    int restartPendingAfter;
    std::vector<Fn> calls;
};
std::ostream& operator<<(std::ostream& o, const PrepareCase& c) { return o << c.what; }

class PrepareService : public ServiceFrameTest,
                       public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareService, WritesTheLinesAndSettlesTheFlag)
{
    const PrepareCase& t = GetParam();
    switch (t.setup) {
    case Setup::Running:
        fake_scm::setState(SERVICE_RUNNING);
        break;
    case Setup::RunningStopRefused:
        fake_scm::setState(SERVICE_RUNNING);
        fake_scm::failNext(Fn::Control, ERROR_ACCESS_DENIED);
        break;
    case Setup::Stopped:
        fake_scm::setState(SERVICE_STOPPED);
        break;
    case Setup::NoService:
        fake_scm::setServiceExists(false);
        break;
    case Setup::NoManager:
        scManager = nullptr;  // the manager open failed at start-up
        break;
    case Setup::AccessDenied:
        fake_scm::failNext(Fn::OpenService, ERROR_ACCESS_DENIED);
        break;
    }

    frame->prepareService();

    wxString expected = wxT("File: update.fup");
    for (const char* line : t.lines)
        expected += wxString::FromUTF8(line);
    EXPECT_EQ(statusLog, expected);
    EXPECT_EQ(statusText->GetLabelText(), expected);
    EXPECT_EQ(restartPending, t.restartPendingAfter);
    EXPECT_EQ(callSequence(), t.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PrepareService,
    ::testing::Values(
        PrepareCase{"running_and_stopped", Setup::Running,
                    {"\nService control initialized!", "\nService is running!",
                     "\nService has been stopped!", "\nWaiting for TAMO connection..."},
                    1, {Fn::OpenService, Fn::Query, Fn::Control}},
        PrepareCase{"running_stop_refused", Setup::RunningStopRefused,
                    {"\nService control initialized!", "\nService is running!",
                     "\nFailed to stop service!", "\nWaiting for TAMO connection..."},
                    1, {Fn::OpenService, Fn::Query, Fn::Control}},
        PrepareCase{"not_running", Setup::Stopped,
                    {"\nService control initialized!", "\nService not running!",
                     "\nWaiting for TAMO connection..."},
                    0, {Fn::OpenService, Fn::Query}},
        PrepareCase{"no_service", Setup::NoService,
                    {"\nNo Service!", "\nWaiting for TAMO connection..."}, 0, {Fn::OpenService}},
        PrepareCase{"no_manager", Setup::NoManager,
                    {"\nService control failed to initialize!", "\nWaiting for TAMO connection..."},
                    0, {Fn::OpenService}},
        PrepareCase{"access_denied", Setup::AccessDenied,
                    {"\nService control failed to initialize!", "\nWaiting for TAMO connection..."},
                    0, {Fn::OpenService}}),
    [](const ::testing::TestParamInfo<PrepareCase>& i) { return std::string(i.param.what); });

TEST_F(ServiceFrameTest, PrepareServiceAppendsToTheLogRatherThanReplacingIt)
{
    fake_scm::setState(SERVICE_STOPPED);
    statusLog = wxT("earlier");
    frame->prepareService();
    EXPECT_TRUE(statusLog.StartsWith(wxT("earlierFile: update.fup\n")));
}

struct CloseCase {
    const char* what;
    int flag;
    DWORD stateAtClose;
    std::vector<fake_scm::Status> next;  // what the status queries find meanwhile
    bool startRefused;
    std::vector<Fn> calls;
    DWORD stateAfter;
};
std::ostream& operator<<(std::ostream& o, const CloseCase& c) { return o << c.what; }

class CloseRequest : public ServiceFrameTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRequest, GivesTheServiceBackWhenOwedAndAlwaysCloses)
{
    const CloseCase& t = GetParam();
    ASSERT_EQ(serviceControl->init(), 1);
    fake_scm::reset();
    fake_scm::setState(t.stateAtClose);
    fake_scm::queueStatuses(t.next);
    if (t.startRefused)
        fake_scm::failNext(Fn::Start, ERROR_ACCESS_DENIED);
    restartPending = t.flag;
    const wxString logBefore = statusLog;

    // A close request that could be vetoed: it is honoured all the same.
    EXPECT_TRUE(frame->Close(false));
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));

    if (!t.calls.empty() || t.flag == 0) {
        EXPECT_EQ(callSequence(), t.calls);
    }
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size(), t.flag ? 1u - (t.stateAtClose == SERVICE_RUNNING) : 0u);
    EXPECT_EQ(fake_scm::state(), t.stateAfter);
    EXPECT_EQ(restartPending, t.flag);  // read, never changed here
    EXPECT_EQ(statusLog, logBefore);     // nothing reported
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseRequest,
    ::testing::Values(
        CloseCase{"owed_and_stopped", 1, SERVICE_STOPPED, {}, false, {Fn::Query, Fn::Start},
                  SERVICE_START_PENDING},
        CloseCase{"owed_and_running_again", 1, SERVICE_RUNNING, {}, false, {Fn::Query},
                  SERVICE_RUNNING},
        // Still stopping after the start-up stop: a start now would be refused and the
        // service left stopped, so the close waits until it has stopped, then starts it.
        CloseCase{"owed_and_still_stopping", 1, SERVICE_STOP_PENDING,
                  {{SERVICE_STOP_PENDING, 1, 1000}, {SERVICE_STOP_PENDING, 2, 1000}, {SERVICE_STOPPED, 0, 0}}, false,
                  {Fn::Query, Fn::Query, Fn::Query, Fn::Start}, SERVICE_START_PENDING},
        // A stop that does not get on (no progress within its hint, a second at least): the
        // start is asked for all the same, the manager refuses it, the window closes anyway.
        CloseCase{"owed_and_stuck_stopping", 1, SERVICE_STOP_PENDING, {{SERVICE_STOP_PENDING, 4, 0}}, false, {},
                  SERVICE_STOP_PENDING},
        CloseCase{"owed_start_refused", 1, SERVICE_STOPPED, {}, true, {Fn::Query, Fn::Start},
                  SERVICE_STOPPED},
        CloseCase{"not_owed", 0, SERVICE_STOPPED, {}, false, {}, SERVICE_STOPPED}),
    [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.what); });

TEST_F(ServiceFrameTest, ForcedCloseAlsoGivesTheServiceBack)
{
    ASSERT_EQ(serviceControl->init(), 1);
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOPPED);
    frame->Close(true);
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));
    EXPECT_EQ(callSequence(), (std::vector<Fn>{Fn::Query, Fn::Start}));
}

TEST_F(ServiceFrameTest, StartedWithTheServiceRunningThenClosedGivesItBack)
{
    fake_scm::setState(SERVICE_RUNNING);
    fake_scm::setStateAfterStop(SERVICE_STOPPED);
    frame->prepareService();
    ASSERT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_STOPPED));
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOPPED);
    frame->Close(false);
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));
    EXPECT_EQ(callSequence(), (std::vector<Fn>{Fn::Query, Fn::Start}));
}

TEST_F(ServiceFrameTest, StartedWithTheServiceStoppedThenClosedLeavesItAlone)
{
    fake_scm::setState(SERVICE_STOPPED);
    frame->prepareService();
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOPPED);  // whatever its state by now
    frame->Close(false);
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));
    EXPECT_TRUE(fake_scm::calls().empty());
}

// The window keeps handling its events while the close waits for a stopping service; a
// close that comes meanwhile (the technician clicks again) must neither close the window
// under the waiting close nor give the service back a second time.
TEST_F(ServiceFrameTest, CloseRequestsWhileTheCloseWaitsForTheServiceAreTakenAsOne)
{
    ASSERT_EQ(serviceControl->init(), 1);
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOP_PENDING);
    fake_scm::queueStatuses({{SERVICE_STOP_PENDING, 1, 1000}, {SERVICE_STOP_PENDING, 2, 1000},
                             {SERVICE_STOP_PENDING, 3, 1000}, {SERVICE_STOPPED, 0, 0}});
    int closesInside = 0;
    fake_scm::onQuery([this, &closesInside](int query) {
        if (query != 2 && query != 3)
            return;
        ++closesInside;
        frame->Close(query == 3);  // one that could be refused, one that cannot
        EXPECT_FALSE(destroyed);
    });
    restartPending = 1;

    frame->Close(false);
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));
    tamo_test::pumpEvents();
    fake_scm::onQuery(nullptr);
    EXPECT_EQ(closesInside, 2);
    EXPECT_EQ(callSequence(), (std::vector<Fn>{Fn::Query, Fn::Query, Fn::Query, Fn::Query, Fn::Start}));
    EXPECT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_START_PENDING));
}

// The close is carried out once. Requests that come after it (a second and third signal,
// another click) while the window only waits to be deleted neither wait for the service
// again nor start it again: with a stop that never ends, every one of them would.
TEST_F(ServiceFrameTest, RequestsAfterTheCloseWasCarriedOutChangeNothing)
{
    ASSERT_EQ(serviceControl->init(), 1);
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOP_PENDING);
    fake_scm::queueStatuses({{SERVICE_STOP_PENDING, 4, 0}});  // a stop that gets nowhere
    restartPending = 1;

    frame->Close(false);
    ASSERT_FALSE(destroyed) << "deleted at once: nothing left to test";
    const size_t callsAfterTheClose = fake_scm::calls().size();
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size(), 1u);
    frame->Close(false);
    frame->Close(true);
    EXPECT_TRUE(tamo_test::pumpUntil([this] { return destroyed; }));
    EXPECT_EQ(fake_scm::calls().size(), callsAfterTheClose);
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size(), 1u);
}

// Windows asks whether the session may end while the program waits for the device: yes, at
// once, without a wait for the service inside the question; the service is given back when
// the session really ends.
TEST_F(ServiceFrameTest, TheSessionMayEndWhileWaitingAndItsEndGivesTheServiceBack)
{
    ASSERT_EQ(serviceControl->init(), 1);
    fake_scm::reset();
    fake_scm::setState(SERVICE_STOP_PENDING);
    fake_scm::queueStatuses({{SERVICE_STOP_PENDING, 1, 1000}, {SERVICE_STOPPED, 0, 0}});
    restartPending = 1;

    wxCloseEvent query(wxEVT_QUERY_END_SESSION);
    query.SetCanVeto(true);
    frame->answerSessionEndQuery(query);
    EXPECT_FALSE(query.GetVeto());
    EXPECT_TRUE(fake_scm::calls().empty());
    tamo_test::pumpEvents();
    EXPECT_FALSE(destroyed);

    frame->settleAtSessionEnd();
    EXPECT_EQ(callSequence(), (std::vector<Fn>{Fn::Query, Fn::Query, Fn::Start}));
    EXPECT_FALSE(destroyed);
}

// The log never claims a stop or a restart that did not happen. The service runs when the
// device is found (the system started it again, or it never stopped); it is stopped again
// before the copy. When it refuses, the log says so as at start-up, the copy runs beside
// it, and a service that never stopped was not restarted either.
struct StopBeforeCopyCase {
    const char* what;
    bool refusedAtStartUp;
    bool refusedBeforeCopy;
    std::vector<const char*> lines;  // after the waiting line
    int restartPendingAfter;
    size_t starts;
};
std::ostream& operator<<(std::ostream& o, const StopBeforeCopyCase& c) { return o << c.what; }

class StopBeforeCopy : public ServiceFrameTest, public ::testing::WithParamInterface<StopBeforeCopyCase> {};

TEST_P(StopBeforeCopy, TheLogSaysWhatBecameOfTheStopAndTheRestart)
{
    const StopBeforeCopyCase& t = GetParam();
    fake_scm::setState(SERVICE_RUNNING);
    fake_scm::setStateAfterStop(SERVICE_STOPPED);
    fake_scm::setStateAfterStart(SERVICE_RUNNING);
    if (t.refusedAtStartUp)
        fake_scm::failNext(Fn::Control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    frame->prepareService();
    ASSERT_EQ(restartPending, 1);
    // Running when the device comes.
    fake_scm::setState(SERVICE_RUNNING);
    if (t.refusedBeforeCopy)
        fake_scm::failNext(Fn::Control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const wxString before = statusLog;
    const size_t startsBefore = fake_scm::callsOf(Fn::Start).size();

    // A device that takes the firmware at once.
    Transfer_Options options;
    options.copy = [](const wxString&, const wxString&, const Drive_Volume&, Copy_Watch*) { return true; };
    frame->setTransferOptions(options);
    wxCommandEvent event(wxEVT_TEXT, ID_DRIVE_DETECTED);
    event.SetString(wxT("/media/tamo/TAMO/"));
    frame->GetEventHandler()->AddPendingEvent(event);
    const wxString done = wxT("\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update.");
    ASSERT_TRUE(tamo_test::pumpUntil([&done] { return statusLog.EndsWith(done); }));

    wxString expected = before;
    for (const char* line : t.lines)
        expected += wxString::FromUTF8(line);
    EXPECT_EQ(statusLog, expected + done);
    EXPECT_EQ(restartPending, t.restartPendingAfter);
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size() - startsBefore, t.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopBeforeCopy,
    ::testing::Values(
        StopBeforeCopyCase{"stopped_at_start_up_and_again", false, false,
                           {"\nCopied file to TAMO!", "\nService has been restarted!"}, 0, 1},
        StopBeforeCopyCase{"stopped_at_start_up_refused_before_the_copy", false, true,
                           {"\nFailed to stop service!", "\nCopied file to TAMO!", "\nService failed to restart!"}, 1, 0},
        StopBeforeCopyCase{"refused_at_start_up_and_before_the_copy", true, true,
                           {"\nFailed to stop service!", "\nCopied file to TAMO!", "\nService failed to restart!"}, 1, 0},
        StopBeforeCopyCase{"refused_at_start_up_stopped_before_the_copy", true, false,
                           {"\nCopied file to TAMO!", "\nService has been restarted!"}, 0, 1}),
    [](const ::testing::TestParamInfo<StopBeforeCopyCase>& i) { return std::string(i.param.what); });

}  // namespace
