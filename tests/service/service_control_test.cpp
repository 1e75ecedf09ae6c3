// Service_Control against the scripted manager: what each operation asks the manager
// for, and how every answer becomes the controller's small integer result.
#include "fake_keeper.h"
#include "fresh_controller.h"
#include "service/Service_Control.h"
#include "service/Service_Keeper.h"
#include "service/Way_Out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

using fake_scm::Fn;

namespace {

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scm::freshController();
    }

    // Opens the service and clears the call record, for tests about the later calls.
    void open()
    {
        ASSERT_EQ(control.init(), 1);
        fake_scm::reset();
    }

    Service_Control control;
};

TEST(ServiceControlStartup, ManagerOpenedDuringStaticInitialisationForTheLocalActiveDatabase)
{
    // Before main() ran, scManager was initialised with exactly one manager open.
    const auto& startup = fake_scm::startupCalls();
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0].fn, Fn::OpenManager);
    EXPECT_TRUE(startup[0].nameNull);
    EXPECT_TRUE(startup[0].databaseNull);
    EXPECT_EQ(startup[0].code, 0xF003Fu);
    EXPECT_EQ(SC_MANAGER_ALL_ACCESS, 0xF003Fu);
}

TEST_F(ServiceControlTest, InitOpensStorSvcThroughTheManagerAndKeepsTheHandle)
{
    EXPECT_EQ(control.init(), 1);
    EXPECT_EQ(serviceHandle, fake_scm::serviceHandle());
    ASSERT_EQ(fake_scm::calls().size(), 1u);
    const auto& c = fake_scm::calls()[0];
    EXPECT_EQ(c.fn, Fn::OpenService);
    EXPECT_EQ(c.handle, fake_scm::managerHandle());
    EXPECT_EQ(c.name, L"StorSvc");
    EXPECT_EQ(c.code, 0xF003Fu);  // not SERVICE_ALL_ACCESS (0xF01FF)
}

struct InitCase {
    const char* what;
    bool managerOpen;
    bool serviceExists;
    DWORD injectedError;  // 0: none
    int expected;
};
std::ostream& operator<<(std::ostream& o, const InitCase& c) { return o << c.what; }


class InitOutcome : public ServiceControlTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitOutcome, ResultTellsMissingServiceFromOtherFailures)
{
    const InitCase& t = GetParam();
    if (!t.managerOpen)
        scManager = nullptr;
    fake_scm::setServiceExists(t.serviceExists);
    if (t.injectedError)
        fake_scm::failNext(Fn::OpenService, t.injectedError);
    EXPECT_EQ(control.init(), t.expected);
    if (t.expected != 1) {
        EXPECT_EQ(serviceHandle, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitOutcome,
    ::testing::Values(
        InitCase{"opened", true, true, 0, 1},
        InitCase{"no_such_service", true, false, 0, 0},
        // A manager that could not be opened at start-up: the open fails with an
        // invalid handle, which is a failure, not a missing service.
        InitCase{"null_manager", false, true, 0, -1},
        InitCase{"null_manager_and_no_service", false, false, 0, -1},
        InitCase{"access_denied", true, true, ERROR_ACCESS_DENIED, -1},
        InitCase{"invalid_name", true, true, ERROR_INVALID_NAME, -1},
        InitCase{"manager_unreachable", true, true, RPC_S_SERVER_UNAVAILABLE, -1}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.what); });

struct StateCase {
    const char* what;
    DWORD state;
    int expected;
};
std::ostream& operator<<(std::ostream& o, const StateCase& c) { return o << c.what; }


class IsRunningByState : public ServiceControlTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(IsRunningByState, OnlyTheRunningStateCountsAsRunning)
{
    open();
    fake_scm::setState(GetParam().state);
    EXPECT_EQ(control.isRunning(), GetParam().expected);
    EXPECT_EQ(serviceStatus.dwCurrentState, GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    States, IsRunningByState,
    ::testing::Values(StateCase{"stopped", SERVICE_STOPPED, 0},
                      StateCase{"start_pending", SERVICE_START_PENDING, 0},
                      StateCase{"stop_pending", SERVICE_STOP_PENDING, 0},
                      StateCase{"running", SERVICE_RUNNING, 1},
                      StateCase{"continue_pending", SERVICE_CONTINUE_PENDING, 0},
                      StateCase{"pause_pending", SERVICE_PAUSE_PENDING, 0},
                      StateCase{"paused", SERVICE_PAUSED, 0}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.what); });

TEST_F(ServiceControlTest, IsRunningQueriesTheWholeProcessRecord)
{
    open();
    fake_scm::setProcessId(777);
    EXPECT_EQ(control.isRunning(), 1);
    ASSERT_EQ(fake_scm::calls().size(), 1u);
    const auto& c = fake_scm::calls()[0];
    EXPECT_EQ(c.fn, Fn::Query);
    EXPECT_EQ(c.handle, fake_scm::serviceHandle());
    EXPECT_EQ(c.code, static_cast<DWORD>(SC_STATUS_PROCESS_INFO));
    EXPECT_EQ(c.count, 36u);
    EXPECT_FALSE(c.pointerNull);
    // The fields beyond SERVICE_STATUS were filled too.
    EXPECT_EQ(serviceStatus.dwProcessId, 777u);
}

// A failed status query is not detected: the answer comes from the record as the last
// successful query or stop control left it.
struct StaleCase {
    const char* what;
    DWORD stateAtStart;
    bool queryFirst;  // a successful query before
    bool stopFirst;   // a stop control before
    DWORD stateAtFailedQuery;
    int expected;
};
std::ostream& operator<<(std::ostream& o, const StaleCase& c) { return o << c.what; }


class FailedQuery : public ServiceControlTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(FailedQuery, AnswersFromTheLastStatusReceived)
{
    const StaleCase& t = GetParam();
    open();
    fake_scm::setState(t.stateAtStart);
    if (t.queryFirst)
        control.isRunning();
    if (t.stopFirst)
        control.stopService();
    fake_scm::setState(t.stateAtFailedQuery);
    fake_scm::failNext(Fn::Query, ERROR_ACCESS_DENIED);
    EXPECT_EQ(control.isRunning(), t.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedQuery,
    ::testing::Values(
        // Zeroed record: state 0 is not running.
        StaleCase{"nothing_received_yet", SERVICE_RUNNING, false, false, SERVICE_RUNNING, 0},
        StaleCase{"last_query_saw_running", SERVICE_RUNNING, true, false, SERVICE_STOPPED, 1},
        StaleCase{"last_query_saw_stopped", SERVICE_STOPPED, true, false, SERVICE_RUNNING, 0},
        // The stop control stored STOP_PENDING over the RUNNING the query had stored.
        StaleCase{"after_accepted_stop", SERVICE_RUNNING, true, true, SERVICE_RUNNING, 0},
        // A refused stop of a stopped service still reports its status.
        StaleCase{"after_refused_stop", SERVICE_STOPPED, false, true, SERVICE_RUNNING, 0}),
    [](const ::testing::TestParamInfo<StaleCase>& i) { return std::string(i.param.what); });

TEST_F(ServiceControlTest, StopStoresTheReportedStatusButKeepsTheProcessFields)
{
    open();
    fake_scm::setProcessId(99);
    ASSERT_EQ(control.isRunning(), 1);
    serviceStatus.dwServiceFlags = 5;
    ASSERT_EQ(control.stopService(), 1);
    EXPECT_EQ(serviceStatus.dwCurrentState, SERVICE_STOP_PENDING);
    // Only the SERVICE_STATUS part is the stop control's to fill.
    EXPECT_EQ(serviceStatus.dwProcessId, 99u);
    EXPECT_EQ(serviceStatus.dwServiceFlags, 5u);
}

struct RequestCase {
    const char* what;
    bool start;  // startService, else stopService
    DWORD state;
    DWORD injectedError;
    int expected;
};
std::ostream& operator<<(std::ostream& o, const RequestCase& c) { return o << c.what; }


class Request : public ServiceControlTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Request, OneIsAcceptedZeroIsRefused)
{
    const RequestCase& t = GetParam();
    open();
    fake_scm::setState(t.state);
    if (t.injectedError)
        fake_scm::failNext(t.start ? Fn::Start : Fn::Control, t.injectedError);
    EXPECT_EQ(t.start ? control.startService() : control.stopService(), t.expected);

    // One call, no waiting, polling or retry.
    ASSERT_EQ(fake_scm::calls().size(), 1u);
    const auto& c = fake_scm::calls()[0];
    EXPECT_EQ(c.handle, fake_scm::serviceHandle());
    if (t.start) {
        EXPECT_EQ(c.fn, Fn::Start);
        EXPECT_EQ(c.count, 0u);
        EXPECT_TRUE(c.pointerNull);
    } else {
        EXPECT_EQ(c.fn, Fn::Control);
        EXPECT_EQ(c.code, static_cast<DWORD>(SERVICE_CONTROL_STOP));
        EXPECT_FALSE(c.pointerNull);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Request,
    ::testing::Values(
        RequestCase{"start_stopped", true, SERVICE_STOPPED, 0, 1},
        RequestCase{"start_running_refused", true, SERVICE_RUNNING, 0, 0},
        RequestCase{"start_pending_refused", true, SERVICE_START_PENDING, 0, 0},
        RequestCase{"start_access_denied", true, SERVICE_STOPPED, ERROR_ACCESS_DENIED, 0},
        RequestCase{"start_disabled", true, SERVICE_STOPPED, ERROR_SERVICE_DISABLED, 0},
        // Accepted as soon as the manager took the control, before the service stopped.
        RequestCase{"stop_running", false, SERVICE_RUNNING, 0, 1},
        RequestCase{"stop_stopped_refused", false, SERVICE_STOPPED, 0, 0},
        RequestCase{"stop_pending_refused", false, SERVICE_STOP_PENDING, 0, 0},
        RequestCase{"stop_access_denied", false, SERVICE_RUNNING, ERROR_ACCESS_DENIED, 0}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.what); });

TEST_F(ServiceControlTest, AcceptedStopDoesNotWaitForTheStoppedState)
{
    open();
    fake_scm::setStateAfterStop(SERVICE_STOP_PENDING);
    EXPECT_EQ(control.stopService(), 1);
    EXPECT_EQ(fake_scm::state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(fake_scm::callsOf(Fn::Query).size(), 0u);
}

TEST_F(ServiceControlTest, OperationsWithoutAnOpenServiceFailAtTheManager)
{
    // Never done by the program, but must not crash or report success.
    EXPECT_EQ(control.startService(), 0);
    EXPECT_EQ(control.stopService(), 0);
    EXPECT_EQ(control.isRunning(), 0);
}

TEST_F(ServiceControlTest, DestructorClosesTheServiceThenTheManager)
{
    {
        Service_Control local;
        ASSERT_EQ(local.init(), 1);
        fake_scm::reset();
    }
    ASSERT_EQ(fake_scm::calls().size(), 2u);
    EXPECT_EQ(fake_scm::calls()[0].fn, Fn::Close);
    EXPECT_EQ(fake_scm::calls()[0].handle, fake_scm::serviceHandle());
    EXPECT_EQ(fake_scm::calls()[1].fn, Fn::Close);
    EXPECT_EQ(fake_scm::calls()[1].handle, fake_scm::managerHandle());
}

// The waits for a service between states run on the test's own clock: each pause moves it
// on by exactly what was asked, so a case shows how long the controller would have waited.
class ServiceWaitTest : public ServiceControlTest {
protected:
    Service_Wait wait()
    {
        Service_Wait w;
        w.pause = [this](unsigned ms) {
            ++pauses;
            now += ms;
        };
        w.clock = [this] { return now; };
        return w;
    }
    std::uint64_t waited() const { return now - kStart; }

    std::vector<Fn> callSequence() const
    {
        std::vector<Fn> out;
        for (const auto& c : fake_scm::calls())
            out.push_back(c.fn);
        return out;
    }

    // Sets the manager up as the case says, runs `operation` and checks its result, the
    // calls it made and how long it waited: never longer than the one limit of every wait,
    // whatever the service reports.
    template <class Case, class Operation>
    void checkWait(const Case& t, Operation operation)
    {
        open();
        fake_scm::setState(t.state);
        fake_scm::queueStatuses(t.next);
        if (t.error)
            fake_scm::failNext(t.refusing, t.error);
        EXPECT_EQ(operation(), t.expected);
        if (!t.calls.empty()) {
            EXPECT_EQ(callSequence(), t.calls);
        }
        EXPECT_GE(waited(), t.waitedAtLeast);
        EXPECT_LE(waited(), t.waitedAtMost);
        EXPECT_LE(waited(), kServiceWaitLimitMs);
    }

    static constexpr std::uint64_t kStart = 5000000;
    std::uint64_t now = kStart;
    int pauses = 0;
};

using Statuses = std::vector<fake_scm::Status>;

// A stop (or start) that moves on: `count` reports of `state`, the checkpoint rising by
// one each time, then `final`.
Statuses moving(DWORD state, int count, DWORD hint, DWORD final)
{
    Statuses out;
    for (int i = 1; i <= count; ++i)
        out.push_back({state, static_cast<DWORD>(i), hint});
    out.push_back({final, 0, 0});
    return out;
}

Statuses operator+(Statuses a, const Statuses& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct WaitCase {
    const char* what;
    DWORD state;            // the service when the operation begins
    Statuses next;          // what the status queries find, one after the other
    Fn refusing;            // with `error`, the call the manager refuses once
    DWORD error;            // 0: none refused
    int expected;
    std::vector<Fn> calls;  // empty: not checked (long waits)
    std::uint64_t waitedAtLeast;
    std::uint64_t waitedAtMost;
};
std::ostream& operator<<(std::ostream& o, const WaitCase& c) { return o << c.what; }

const DWORD kRunning = SERVICE_RUNNING;
const DWORD kStopped = SERVICE_STOPPED;
const DWORD kStopping = SERVICE_STOP_PENDING;
const DWORD kStarting = SERVICE_START_PENDING;

class Restart : public ServiceWaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Restart, WaitsWhileTheServiceStopsThenStartsIt)
{
    const WaitCase& t = GetParam();
    checkWait(t, [this] { return control.restartService(wait()); });
    // The start is asked for only of a service that has stopped: the manager refuses it
    // otherwise (and the scripted one would leave the service as it is).
    if (t.expected == 1) {
        EXPECT_EQ(fake_scm::state(), kStarting);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restart,
    ::testing::Values(
        WaitCase{"stopped", kStopped, {}, Fn::Start, 0, 1, {Fn::Query, Fn::Start}, 0, 0},
        // Stops within three checks a tenth of its hint apart; only then the start.
        WaitCase{"still_stopping_then_stopped", kStopping, moving(kStopping, 3, 3000, kStopped), Fn::Start, 0, 1,
                 {Fn::Query, Fn::Query, Fn::Query, Fn::Query, Fn::Start}, 900, 900},
        // No checkpoint, no hint (a systemd unit, many small services): still a second's grace.
        WaitCase{"stopping_without_a_hint_then_stopped", kStopping, {{kStopping, 0, 0}, {kStopping, 0, 0}, {kStopped, 0, 0}},
                 Fn::Start, 0, 1, {Fn::Query, Fn::Query, Fn::Query, Fn::Start}, 200, 200},
        // The checkpoint stops moving: given up once the hint has passed without progress;
        // the manager then refuses the start and the service is not running.
        WaitCase{"stop_stalls", kStopping, {{kStopping, 7, 2000}}, Fn::Start, 0, 0, {}, 2000, 2200},
        WaitCase{"stalls_without_a_hint", kStopping, {{kStopping, 0, 0}}, Fn::Start, 0, 0, {}, 1000, 1100},
        // Keeps moving, slowly: the wait ends at the limit all the same.
        WaitCase{"moving_past_the_limit", kStopping, moving(kStopping, 100, 10000, kStopped), Fn::Start, 0, 0, {},
                 kServiceWaitLimitMs, kServiceWaitLimitMs},
        // Running again, or on its way up: nothing to start, nothing owed.
        WaitCase{"running", kRunning, {}, Fn::Start, 0, 2, {Fn::Query}, 0, 0},
        WaitCase{"starting", kStarting, {}, Fn::Start, 0, 2, {Fn::Query}, 0, 0},
        WaitCase{"stops_then_something_starts_it", kStopping, {{kStopping, 1, 1000}, {kRunning, 0, 0}}, Fn::Start, 0, 2,
                 {Fn::Query, Fn::Query}, 100, 100},
        // Started by something else between the check and the start: the refusal says it
        // runs, and it does.
        WaitCase{"refused_because_it_runs", kStopped, {{kStopped, 0, 0}, {kRunning, 0, 0}}, Fn::Start,
                 ERROR_SERVICE_ALREADY_RUNNING, 2, {Fn::Query, Fn::Start, Fn::Query}, 0, 0},
        // The same refusal for a service that does not run is a refused start.
        WaitCase{"refused_as_running_but_stopped", kStopped, {}, Fn::Start, ERROR_SERVICE_ALREADY_RUNNING, 0,
                 {Fn::Query, Fn::Start, Fn::Query}, 0, 0},
        WaitCase{"refused", kStopped, {}, Fn::Start, ERROR_ACCESS_DENIED, 0, {Fn::Query, Fn::Start}, 0, 0},
        // A state that cannot be read does not hold the start back.
        WaitCase{"state_unreadable", kStopped, {}, Fn::Query, ERROR_ACCESS_DENIED, 1, {Fn::Query, Fn::Start}, 0, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.what); });

class StopAgain : public ServiceWaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StopAgain, StopsARunningServiceAndWaitsUntilItHasStopped)
{
    const WaitCase& t = GetParam();
    checkWait(t, [this] { return control.stopAgain(wait()); });
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size(), 0u);
    if (t.expected == 1) {
        EXPECT_EQ(fake_scm::state(), kStopped);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopAgain,
    ::testing::Values(
        WaitCase{"stopped", kStopped, {}, Fn::Control, 0, 1, {Fn::Query}, 0, 0},
        WaitCase{"running", kRunning, Statuses{{kRunning, 0, 0}} + moving(kStopping, 2, 2000, kStopped), Fn::Control, 0,
                 1, {Fn::Query, Fn::Control, Fn::Query, Fn::Query, Fn::Query}, 500, 500},
        // The system is starting it: a stop is accepted only once it runs.
        WaitCase{"starting", kStarting, moving(kStarting, 2, 1000, kRunning) + moving(kStopping, 1, 1000, kStopped),
                 Fn::Control, 0, 1,
                 {Fn::Query, Fn::Query, Fn::Query, Fn::Control, Fn::Query, Fn::Query}, 400, 400},
        // Still stopping from before: waited for, not stopped twice.
        WaitCase{"stopping", kStopping, moving(kStopping, 2, 1000, kStopped), Fn::Control, 0, 1,
                 {Fn::Query, Fn::Query, Fn::Query}, 200, 200},
        WaitCase{"stop_refused", kRunning, {}, Fn::Control, ERROR_ACCESS_DENIED, 0, {Fn::Query, Fn::Control}, 0, 0},
        WaitCase{"never_stops", kRunning, Statuses{{kRunning, 0, 0}, {kStopping, 3, 5000}}, Fn::Control, 0, 0, {},
                 5000, 5600},
        // Starting and then stopping, each slowly but steadily: one limit for both.
        WaitCase{"one_limit_for_both_waits", kStarting,
                 moving(kStarting, 20, 10000, kRunning) + moving(kStopping, 100, 10000, kStopped), Fn::Control, 0, 0,
                 {}, kServiceWaitLimitMs, kServiceWaitLimitMs},
        WaitCase{"state_unreadable", kRunning, {}, Fn::Query, ERROR_ACCESS_DENIED, 0, {Fn::Query}, 0, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.what); });

// The debt held outside the program: handed to the keeper before a stop goes out, settled
// by an accepted start or a give-back that finds the service running, kept by a refusal.
enum class Op { Stop, Start, Restart };

struct KeeperCase {
    const char* what;
    DWORD state;                    // the service when the operation begins
    bool heldBefore;                // a debt from an earlier stop is held already
    bool keeperAvailable;           // a keeper can be set up at all
    Op op;
    DWORD stopError;                // the manager refuses the stop with this (0: accepts)
    DWORD startError;               // ... the start
    int expected;
    std::vector<std::string> requests;  // asked of the keeper by the operation
    bool heldAfter;
};
std::ostream& operator<<(std::ostream& o, const KeeperCase& c) { return o << c.what; }

class Keeper : public ServiceControlTest, public ::testing::WithParamInterface<KeeperCase> {};

TEST_P(Keeper, HoldsTheDebtFromBeforeTheStopUntilTheServiceIsGivenBack)
{
    const KeeperCase& t = GetParam();
    open();
    fake_keeper::setAvailable(t.keeperAvailable);
    if (t.heldBefore) {
        ASSERT_TRUE(tamo::keeper::arm(L"StorSvc"));
    }
    const std::size_t before = fake_keeper::requests().size();
    fake_scm::setState(t.state);
    fake_scm::setStateAfterStop(SERVICE_STOPPED);
    if (t.stopError != 0)
        fake_scm::failNext(Fn::Control, t.stopError);
    if (t.startError != 0)
        fake_scm::failNext(Fn::Start, t.startError);
    int result = -1;
    switch (t.op) {
    case Op::Stop:
        result = control.stopService();
        break;
    case Op::Start:
        result = control.startService();
        break;
    case Op::Restart:
        result = control.restartService(Service_Wait());
        break;
    }
    EXPECT_EQ(result, t.expected);
    const std::vector<std::string> asked(fake_keeper::requests().begin() + static_cast<long>(before),
                                         fake_keeper::requests().end());
    EXPECT_EQ(asked, t.requests);
    EXPECT_EQ(tamo::keeper::armed(), t.heldAfter);
    if (t.op == Op::Stop) {
        // The keeper holds the debt before the manager hears of the stop: an end of the
        // program during the request leaves nothing uncovered.
        EXPECT_EQ(fake_keeper::managerCallsAtArm(), 0u);
    }
}

const std::vector<std::string> kArm = {"arm StorSvc"};
const std::vector<std::string> kSettle = {"settle"};
const std::vector<std::string> kNothing = {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Keeper,
    ::testing::Values(
        KeeperCase{"stop_accepted", kRunning, false, true, Op::Stop, 0, 0, 1, kArm, true},
        // Refused: nobody stopped it, but a request that got no answer in time may still take
        // effect; the keeper starts it only if it stops, as the program's close would.
        KeeperCase{"stop_refused_stays_held", kRunning, false, true, Op::Stop, ERROR_ACCESS_DENIED, 0, 0, kArm,
                   true},
        // Stopped again before the copy, refused: the debt of the first stop stays held.
        KeeperCase{"stop_again_refused_keeps_the_first_debt", kRunning, true, true, Op::Stop, ERROR_ACCESS_DENIED,
                   0, 0, kArm, true},
        // No keeper to be had (no service manager to hold it): the stop goes on as before.
        KeeperCase{"no_keeper_the_stop_goes_on", kRunning, false, false, Op::Stop, 0, 0, 1, kArm, false},
        KeeperCase{"start_accepted_settles", kStopped, true, true, Op::Start, 0, 0, 1, kSettle, false},
        KeeperCase{"start_refused_keeps_it", kStopped, true, true, Op::Start, 0, ERROR_ACCESS_DENIED, 0, kNothing,
                   true},
        KeeperCase{"given_back_settles", kStopped, true, true, Op::Restart, 0, 0, 1, kSettle, false},
        KeeperCase{"found_running_settles", kRunning, true, true, Op::Restart, 0, 0, 2, kSettle, false},
        KeeperCase{"give_back_refused_keeps_it", kStopped, true, true, Op::Restart, 0, ERROR_ACCESS_DENIED, 0,
                   kNothing, true}),
    [](const ::testing::TestParamInfo<KeeperCase>& i) { return std::string(i.param.what); });

// The debt through a whole run, step by step as the window takes them (the start-up stop, the
// stop before the copy, the give-back after the copy, the close), then the program's one way
// out: whether the keeper still holds a start for after the end follows from what is owed
// then alone, whichever step refused what.
enum class Answer {
    notReached,  // the run ends before this step
    stopped,     // found stopped; a start of it is accepted
    refused,     // found stopped; the manager refuses its start (access denied)
    running,     // found running (the system started it again)
    runsAndRefusesTheStop,  // before the copy: running, and the manager refuses the stop
};

struct RunCase {
    const char* what;
    bool stopRefusedAtStartUp;
    Answer beforeCopy, afterCopy, atClose;
    bool keeperAtTheStop;      // a keeper could be set up when the service was stopped
    Given_Back reported;       // after the copy (notOwed: no copy)
    int owedAtClose;           // restartPending when the window closes
    bool keeperHoldsAfterTheEnd;
};
std::ostream& operator<<(std::ostream& o, const RunCase& c) { return o << c.what; }

class RunThrough : public ServiceControlTest, public ::testing::WithParamInterface<RunCase> {
protected:
    // The service as the step finds it, and how the manager answers the step's requests.
    static void meet(Answer answer)
    {
        fake_scm::setState(answer == Answer::running || answer == Answer::runsAndRefusesTheStop ? kRunning
                                                                                                  : kStopped);
        if (answer == Answer::refused)
            fake_scm::failNext(Fn::Start, ERROR_ACCESS_DENIED);
        if (answer == Answer::runsAndRefusesTheStop)
            fake_scm::failNext(Fn::Control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
};

TEST_P(RunThrough, TheKeeperHoldsAfterTheEndExactlyWhatIsStillOwed)
{
    const RunCase& t = GetParam();
    open();
    fake_keeper::setAvailable(t.keeperAtTheStop);
    fake_scm::setState(kRunning);
    fake_scm::setStateAfterStop(kStopped);
    if (t.stopRefusedAtStartUp)
        fake_scm::failNext(Fn::Control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    ASSERT_EQ(control.isRunning(), 1);
    EXPECT_EQ(control.stopForTheUpdate(), t.stopRefusedAtStartUp ? 0 : 1);
    int owed = 1;  // the window's restartPending
    fake_keeper::setAvailable(true);

    Given_Back reported = Given_Back::notOwed;
    if (t.beforeCopy != Answer::notReached) {
        meet(t.beforeCopy);
        EXPECT_EQ(control.stopForTheCopy(owed, Service_Wait()), t.beforeCopy != Answer::runsAndRefusesTheStop);
        meet(t.afterCopy);
        reported = control.giveServiceBack(Give_Back::afterCopy, owed, Service_Wait());
    }
    EXPECT_EQ(reported, t.reported);
    EXPECT_EQ(owed, t.owedAtClose);
    if (t.atClose != Answer::notReached) {
        meet(t.atClose);
        control.giveServiceBack(Give_Back::atClose, owed, Service_Wait());
    }
    const std::size_t startsBefore = fake_scm::callsOf(Fn::Start).size();

    tamo::way_out::settle();
    EXPECT_EQ(tamo::keeper::armed(), t.keeperHoldsAfterTheEnd);
    // Leaving asks the manager for nothing: the keeper does what is left, after the end.
    EXPECT_EQ(fake_scm::callsOf(Fn::Start).size(), startsBefore);
}

const Answer kNot = Answer::notReached;
const Answer kStops = Answer::stopped;
const Answer kRefuses = Answer::refused;
const Answer kRuns = Answer::running;

INSTANTIATE_TEST_SUITE_P(
    Cases, RunThrough,
    ::testing::Values(
        RunCase{"given_back_after_the_copy", false, kStops, kStops, kNot, true, Given_Back::restarted, 0, false},
        RunCase{"refused_after_the_copy_given_back_at_close", false, kStops, kRefuses, kStops, true,
                Given_Back::notRestarted, 1, false},
        RunCase{"refused_after_the_copy_and_at_close", false, kStops, kRefuses, kRefuses, true,
                Given_Back::notRestarted, 1, true},
        RunCase{"running_again_after_the_copy", false, kStops, kRuns, kNot, true, Given_Back::restarted, 0, false},
        // The window closed while waiting for the device.
        RunCase{"closed_while_waiting_given_back", false, kNot, kNot, kStops, true, Given_Back::notOwed, 1, false},
        RunCase{"closed_while_waiting_refused", false, kNot, kNot, kRefuses, true, Given_Back::notOwed, 1, true},
        RunCase{"closed_while_waiting_running_again", false, kNot, kNot, kRuns, true, Given_Back::notOwed, 1,
                false},
        // Ended while waiting without a give-back of its own (a kill is the keeper's alone).
        RunCase{"ended_while_waiting", false, kNot, kNot, kNot, true, Given_Back::notOwed, 1, true},
        // A keeper refused at the stop is asked again on the way out.
        RunCase{"no_keeper_at_the_stop_refused_at_close", false, kNot, kNot, kRefuses, false, Given_Back::notOwed,
                1, true},
        RunCase{"no_keeper_at_the_stop_given_back_at_close", false, kNot, kNot, kStops, false, Given_Back::notOwed,
                1, false},
        // A refused stop: held in case it takes effect after all; a service found running
        // settles it, one that never stopped was not restarted.
        RunCase{"stop_refused_ended_while_waiting", true, kNot, kNot, kNot, true, Given_Back::notOwed, 1, true},
        RunCase{"stop_refused_at_start_up_and_before_the_copy", true, Answer::runsAndRefusesTheStop, kRuns, kRuns,
                true, Given_Back::notRestarted, 1, false},
        RunCase{"stop_refused_then_stopped_before_the_copy", true, kRuns, kStops, kNot, true, Given_Back::restarted,
                0, false},
        RunCase{"runs_again_and_refuses_the_stop_before_the_copy", false, Answer::runsAndRefusesTheStop, kRuns, kRuns,
                true, Given_Back::notRestarted, 1, false},
        RunCase{"runs_again_refuses_the_stop_then_stopped_and_refused", false, Answer::runsAndRefusesTheStop,
                kRefuses, kRefuses, true, Given_Back::notRestarted, 1, true}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.what); });

}  // namespace
