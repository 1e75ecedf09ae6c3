// The systemd backend of the service control manager against a real dbus-daemon on a
// private system bus, with the systemd double on it: what the Windows-shaped calls
// answer, and which systemd calls (and job modes) they make.
#include "private_bus.h"
#include "tamo_svc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUnit = "StorSvc.service";

class SystemdBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new PrivateBus();
        if (bus_->ok())
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(bus_->ok()) << "the private bus did not start";
        bus_->command({"reset"});
    }

    void TearDown() override
    {
        if (service_) {
            EXPECT_TRUE(CloseServiceHandle(service_));
        }
        if (manager_) {
            EXPECT_TRUE(CloseServiceHandle(manager_));
        }
    }

    void unit(const std::string& active, const std::string& load = "loaded")
    {
        bus_->command({"unit", kUnit, active, load});
    }

    // Opens the manager and StorSvc, then forgets the calls that took.
    void open()
    {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
        service_ = OpenServiceW(manager_, L"StorSvc", 0xF003F);
        ASSERT_NE(service_, nullptr) << GetLastError();
        bus_->command({"clear"});
    }

    SERVICE_STATUS_PROCESS query(BOOL expected = TRUE)
    {
        SERVICE_STATUS_PROCESS s;
        std::memset(&s, 0xAB, sizeof s);
        DWORD needed = 0;
        EXPECT_EQ(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                                       sizeof s, &needed),
                  expected);
        return s;
    }

    static PrivateBus* bus_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

PrivateBus* SystemdBackend::bus_ = nullptr;

using Calls = std::vector<std::string>;

TEST_F(SystemdBackend, RunningUnitIsStoppedThenStartedAgain)
{
    unit("active");
    open();
    SERVICE_STATUS_PROCESS s = query();
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    EXPECT_NE(s.dwProcessId, 0u);
    EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    SERVICE_STATUS st = {};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The double finishes its jobs before answering: the stop is complete.
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(bus_->command({"state", kUnit}), "loaded inactive dead\n");
    EXPECT_EQ(query().dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    EXPECT_EQ(query().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(bus_->calls(), (Calls{"StopUnit StorSvc.service replace",
                                    "StartUnit StorSvc.service replace"}));
}

// systemd accepts the start as a job; the job then fails and leaves the unit failed, as a
// service whose start command exits non-zero. Windows fails such a start: so do we.
TEST_F(SystemdBackend, AStartWhoseJobFailsIsAFailedStart)
{
    for (int delay : {0, 300}) {
        unit("inactive");
        open();
        bus_->command({"delay", std::to_string(delay)});
        bus_->command({"start-fails", kUnit, "yes"});
        EXPECT_FALSE(StartServiceW(service_, 0, nullptr)) << "job delay " << delay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_ABORTED)) << "job delay " << delay;
        EXPECT_EQ(query().dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(bus_->calls(), (Calls{"StartUnit StorSvc.service replace"}));
        bus_->command({"start-fails", kUnit, "no"});
        bus_->command({"delay", "0"});
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
        service_ = manager_ = nullptr;
    }
}

// systemd counts the starts that activate a unit, 5 in 10 s by default, and starts the
// count anew when the unit ends cleanly. A service that keeps failing (killed, or its command
// exiting non-zero) and is started again each time is refused at the 6th start: StartUnit
// still answers a job, the job is removed as failed and the unit left failed, Result
// "start-limit-hit". That is a failed start, as any failed start job; a stop of the failed
// unit changes nothing.
TEST_F(SystemdBackend, AStartTheStartLimitRefusesIsAFailedStart)
{
    for (int delay : {0, 300}) {
        bus_->command({"reset"});
        unit("inactive");
        open();
        bus_->command({"delay", std::to_string(delay)});
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "start " << i << ", job delay " << delay;
            unit("failed");  // the service died
        }
        EXPECT_FALSE(StartServiceW(service_, 0, nullptr)) << "job delay " << delay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_ABORTED)) << "job delay " << delay;
        const SERVICE_STATUS_PROCESS s = query();
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(bus_->command({"state", kUnit}), "loaded failed failed\n");
        EXPECT_EQ(bus_->command({"result", kUnit}), "start-limit-hit\n");

        SERVICE_STATUS st = {};
        EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
        EXPECT_FALSE(StartServiceW(service_, 0, nullptr)) << "job delay " << delay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_ABORTED)) << "job delay " << delay;
        EXPECT_EQ(bus_->calls(), Calls(7, "StartUnit StorSvc.service replace")) << "job delay " << delay;
        EXPECT_TRUE(CloseServiceHandle(service_));
        EXPECT_TRUE(CloseServiceHandle(manager_));
        service_ = manager_ = nullptr;
    }
}

// What the controller does, a stop and then a start, never meets the limit, nor a service
// that ends cleanly by itself: each clean end starts the count anew, however quickly.
TEST_F(SystemdBackend, CleanEndsBetweenStartsNeverMeetTheStartLimit)
{
    for (const bool byStop : {true, false}) {
        bus_->command({"reset"});
        unit("active");
        open();
        for (int i = 1; i <= 8; ++i) {
            SERVICE_STATUS st = {};
            if (byStop)
                ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << "stop " << i;
            else
                unit("inactive");  // the service exited successfully
            ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "start " << i << (byStop ? " after a stop" : "");
        }
        EXPECT_EQ(bus_->command({"state", kUnit}), "loaded active running\n");
        EXPECT_EQ(bus_->command({"result", kUnit}), "success\n");
        EXPECT_TRUE(CloseServiceHandle(service_));
        EXPECT_TRUE(CloseServiceHandle(manager_));
        service_ = manager_ = nullptr;
    }
}

// A start queued behind a stop still under way is one systemd tries at once and again once
// the stop is over: two starts for the limit, the stop not starting the count anew. The
// controller's start is accepted (pending), and the third such start fails afterwards.
TEST_F(SystemdBackend, StartsQueuedBehindStopsCountTwice)
{
    unit("active");
    open();
    bus_->command({"delay", "200"});
    for (int i = 1; i <= 3; ++i) {
        SERVICE_STATUS st = {};
        ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << "stop " << i;
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING) << "stop " << i;
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "start " << i;
        const std::string want = i < 3 ? "loaded active running\n" : "loaded failed failed\n";
        for (int tries = 0; tries < 100 && bus_->command({"state", kUnit}) != want; ++tries)
            usleep(20 * 1000);
        EXPECT_EQ(bus_->command({"state", kUnit}), want) << "after start " << i;
    }
    EXPECT_EQ(bus_->command({"result", kUnit}), "start-limit-hit\n");
}

TEST_F(SystemdBackend, OpeningLoadsTheUnitByItsServiceName)
{
    unit("inactive");
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceW(manager_, L"StorSvc", 0xF003F);
    ASSERT_NE(service_, nullptr);
    EXPECT_EQ(bus_->calls(), (Calls{"LoadUnit StorSvc.service"}));
}

TEST_F(SystemdBackend, MissingUnitIsAMissingService)
{
    bus_->command({"remove", kUnit});
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    EXPECT_EQ(OpenServiceW(manager_, L"StorSvc", 0xF003F), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(bus_->calls(), (Calls{"LoadUnit StorSvc.service"}));
}

struct StateCase {
    const char* active;
    DWORD state;
};
std::ostream& operator<<(std::ostream& o, const StateCase& c) { return o << c.active; }

class UnitState : public SystemdBackend, public ::testing::WithParamInterface<StateCase> {};

TEST_P(UnitState, MapsToTheServiceState)
{
    unit(GetParam().active);
    open();
    const SERVICE_STATUS_PROCESS s = query();
    EXPECT_EQ(s.dwCurrentState, GetParam().state);
    EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    // The whole record is written, the process part included.
    EXPECT_NE(s.dwServiceFlags, 0xABABABABu);
    if (GetParam().state == SERVICE_STOPPED) {
        EXPECT_EQ(s.dwProcessId, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(States, UnitState,
                         ::testing::Values(StateCase{"active", SERVICE_RUNNING},
                                           StateCase{"reloading", SERVICE_RUNNING},
                                           StateCase{"activating", SERVICE_START_PENDING},
                                           StateCase{"deactivating", SERVICE_STOP_PENDING},
                                           StateCase{"inactive", SERVICE_STOPPED},
                                           StateCase{"failed", SERVICE_STOPPED}),
                         [](const ::testing::TestParamInfo<StateCase>& i) {
                             return std::string(i.param.active);
                         });

// Requests systemd would take as no-op jobs are refused like on Windows, without
// asking systemd; a unit still stopping may be started (systemd queues the start).
struct RequestCase {
    const char* what;
    bool start;
    const char* active;
    const char* load;
    const char* failingMethod;  // the double refuses this method with the error below
    const char* busError;
    BOOL result;
    DWORD error;            // when refused
    DWORD reportedState;    // stop: the state written into the status (0: not written)
    const char* sentCall;   // the job request the double saw, or "" for none
};
std::ostream& operator<<(std::ostream& o, const RequestCase& c) { return o << c.what; }

class Request : public SystemdBackend, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Request, AnswersAsTheWindowsManager)
{
    const RequestCase& t = GetParam();
    unit(t.active, t.load);
    open();
    if (*t.failingMethod)
        bus_->command({"error", t.failingMethod, t.busError});
    SERVICE_STATUS st;
    std::memset(&st, 0, sizeof st);
    const BOOL r = t.start ? StartServiceW(service_, 0, nullptr)
                           : ControlService(service_, SERVICE_CONTROL_STOP, &st);
    const DWORD error = GetLastError();
    bus_->command({"error", t.failingMethod, ""});
    EXPECT_EQ(r, t.result);
    if (!t.result) {
        EXPECT_EQ(error, t.error);
    }
    if (!t.start) {
        EXPECT_EQ(st.dwCurrentState, t.reportedState);
    }
    const Calls calls = bus_->calls();
    if (*t.sentCall) {
        EXPECT_EQ(calls, Calls{t.sentCall});
    } else {
        EXPECT_EQ(calls, Calls{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Request,
    ::testing::Values(
        RequestCase{"start_inactive", true, "inactive", "loaded", "", "", TRUE, 0, 0,
                    "StartUnit StorSvc.service replace"},
        RequestCase{"start_failed", true, "failed", "loaded", "", "", TRUE, 0, 0,
                    "StartUnit StorSvc.service replace"},
        RequestCase{"start_active_refused", true, "active", "loaded", "", "", FALSE,
                    ERROR_SERVICE_ALREADY_RUNNING, 0, ""},
        RequestCase{"start_activating_refused", true, "activating", "loaded", "", "", FALSE,
                    ERROR_SERVICE_ALREADY_RUNNING, 0, ""},
        RequestCase{"start_while_stopping_is_queued", true, "deactivating", "loaded", "", "", TRUE,
                    0, 0, "StartUnit StorSvc.service replace"},
        RequestCase{"start_masked", true, "inactive", "masked", "", "", FALSE,
                    ERROR_SERVICE_DISABLED, 0, "StartUnit StorSvc.service replace"},
        RequestCase{"start_access_denied", true, "inactive", "loaded", "StartUnit",
                    "org.freedesktop.DBus.Error.AccessDenied", FALSE, ERROR_ACCESS_DENIED, 0,
                    "StartUnit StorSvc.service replace"},
        RequestCase{"start_needs_authorization", true, "inactive", "loaded", "StartUnit",
                    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", FALSE,
                    ERROR_ACCESS_DENIED, 0, "StartUnit StorSvc.service replace"},
        RequestCase{"stop_active", false, "active", "loaded", "", "", TRUE, 0, SERVICE_STOPPED,
                    "StopUnit StorSvc.service replace"},
        RequestCase{"stop_activating_cancels_the_start", false, "activating", "loaded", "", "",
                    TRUE, 0, SERVICE_STOPPED, "StopUnit StorSvc.service replace"},
        RequestCase{"stop_inactive_refused", false, "inactive", "loaded", "", "", FALSE,
                    ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED, ""},
        RequestCase{"stop_failed_refused", false, "failed", "loaded", "", "", FALSE,
                    ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED, ""},
        RequestCase{"stop_deactivating_refused", false, "deactivating", "loaded", "", "", FALSE,
                    ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_STOP_PENDING, ""},
        RequestCase{"stop_access_denied", false, "active", "loaded", "StopUnit",
                    "org.freedesktop.DBus.Error.AccessDenied", FALSE, ERROR_ACCESS_DENIED, 0,
                    "StopUnit StorSvc.service replace"}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.what); });

TEST_F(SystemdBackend, AcceptedStopReportsStopPendingWhileTheUnitIsStillStopping)
{
    unit("active");
    open();
    bus_->command({"delay", "-1"});  // the stop job never finishes
    SERVICE_STATUS st = {};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(query().dwCurrentState, SERVICE_STOP_PENDING);
}

// systemd queues a start behind a stop that is still under way: the start is accepted while
// the unit is deactivating, the unit stays deactivating until the stop is over, then starts.
// Meanwhile the status says how long systemd gives the stop (its TimeoutStopUSec, 90 s by
// default), the hint a caller's wait for the stopped state goes by.
TEST_F(SystemdBackend, StartWhileStoppingIsQueuedBehindTheStop)
{
    unit("active");
    open();
    bus_->command({"delay", "1500"});
    SERVICE_STATUS st = {};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    const SERVICE_STATUS_PROCESS stopping = query();
    EXPECT_EQ(stopping.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(stopping.dwWaitHint, 90000u);

    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    EXPECT_EQ(query().dwCurrentState, SERVICE_STOP_PENDING) << "the start did not wait for the stop";

    std::vector<DWORD> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const DWORD state = query().dwCurrentState;
        if (seen.empty() || seen.back() != state)
            seen.push_back(state);
        if (state == SERVICE_RUNNING)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(seen.front(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(seen.back(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(bus_->command({"state", kUnit}), "loaded active running\n");
    EXPECT_EQ(bus_->calls(), (Calls{"StopUnit StorSvc.service replace", "StartUnit StorSvc.service replace"}));
}

TEST_F(SystemdBackend, AccessDeniedWhenLoadingIsNotAMissingService)
{
    unit("active");
    bus_->command({"error", "LoadUnit", "org.freedesktop.DBus.Error.AccessDenied"});
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    EXPECT_EQ(OpenServiceW(manager_, L"StorSvc", 0xF003F), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    bus_->command({"error", "LoadUnit", ""});
}

TEST_F(SystemdBackend, FailedQueryLeavesTheBufferAlone)
{
    unit("active");
    open();
    bus_->command({"remove", kUnit});
    // The unit object is gone from the bus: the property read fails.
    SERVICE_STATUS_PROCESS s;
    std::memset(&s, 0x5A, sizeof s);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                                      sizeof s, &needed));
    EXPECT_EQ(s.dwCurrentState, 0x5A5A5A5Au);
}

TEST_F(SystemdBackend, CallShapesTheControllerNeverMakesAreRefused)
{
    unit("inactive");
    open();
    SERVICE_STATUS_PROCESS s = {};
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                                      20, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 36u);
    SERVICE_STATUS st = {};
    EXPECT_FALSE(ControlService(service_, 2 /* pause */, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    LPCWSTR arg = L"x";
    EXPECT_FALSE(StartServiceW(service_, 1, &arg));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // A manager handle is not a service handle, and a closed handle is no handle.
    EXPECT_FALSE(StartServiceW(manager_, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceW(service_, L"StorSvc", 0xF003F), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseServiceHandle(service_));
    EXPECT_FALSE(CloseServiceHandle(service_));
    service_ = nullptr;
    EXPECT_EQ(bus_->calls(), Calls{});
}

TEST_F(SystemdBackend, ServiceHandleOutlivesItsManagerHandle)
{
    unit("active");
    open();
    EXPECT_TRUE(CloseServiceHandle(manager_));
    manager_ = nullptr;
    EXPECT_EQ(query().dwCurrentState, SERVICE_RUNNING);
}

// No bus at all: the manager cannot be opened, and opening the service through the
// null handle fails with an error other than "does not exist".
// The systemd double's process id, from the bus's state file ({"pids": [bus, double]}).
pid_t doublePid(const std::string& busDirectory)
{
    std::ifstream in(busDirectory + "/state.json");
    const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t list = state.find("\"pids\"");
    const std::size_t comma = state.find(',', state.find('[', list));
    return list == std::string::npos || comma == std::string::npos
               ? -1
               : static_cast<pid_t>(std::atol(state.c_str() + comma + 1));
}

// The window's thread makes these calls: a systemd that stops answering (stopped, hung,
// swapped out) must cost each operation a few seconds at most, never sd-bus's 25 s a
// call, and the operation then fails as an unanswered Windows request does (1053).
TEST_F(SystemdBackend, SilentSystemdEndsEveryOperationWithinItsTime)
{
    unit("active");
    open();
    const pid_t silent = doublePid(bus_->directory());
    ASSERT_GT(silent, 0);
    ASSERT_EQ(kill(silent, SIGSTOP), 0);
    struct Operation {
        const char* name;
        std::function<bool()> call;  // true when it failed as it must
    };
    SC_HANDLE manager = manager_;
    SC_HANDLE service = service_;
    const Operation operations[] = {
        {"OpenServiceW", [manager] { return OpenServiceW(manager, L"StorSvc", 0xF003F) == nullptr; }},
        {"QueryServiceStatusEx", [service] {
             SERVICE_STATUS_PROCESS s;
             DWORD needed = 0;
             return !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                                          sizeof s, &needed);
         }},
        {"StartServiceW", [service] { return !StartServiceW(service, 0, nullptr); }},
        {"ControlService", [service] {
             SERVICE_STATUS s;
             return !ControlService(service, SERVICE_CONTROL_STOP, &s);
         }},
    };
    for (const Operation& op : operations) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(op.call()) << op.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT)) << op.name;
        // A hang detector, not a speed goal: the bound plus a wide margin, well under the
        // 25 s a single unbounded call would wait.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0) << op.name;
    }
    ASSERT_EQ(kill(silent, SIGCONT), 0);

    // Once systemd answers again, the handles work; the answers that came too late are
    // not taken for answers to later calls.
    EXPECT_EQ(query().dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS s;
    EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_EQ(bus_->calls(), (Calls{"LoadUnit StorSvc.service", "StopUnit StorSvc.service replace"}))
        << "nothing was asked of systemd after its silence but the stop";
}

TEST(SystemdBackendWithoutBus, ManagerCannotBeOpened)
{
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tamo-no-bus/socket", 1);
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const DWORD error = GetLastError();
    if (old)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(OpenServiceW(m, L"StorSvc", 0xF003F), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
