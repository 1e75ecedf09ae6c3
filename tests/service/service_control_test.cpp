// Service_Control against the scripted manager: what each operation asks the manager
// for, and how every answer becomes the controller's small integer result.
#include "fresh_controller.h"
#include "service/Service_Control.h"

#include <gtest/gtest.h>

#include <ostream>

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

}  // namespace
