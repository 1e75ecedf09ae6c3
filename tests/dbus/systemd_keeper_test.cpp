// The systemd keeper of the service debt (service/Service_Keeper_linux.cpp) against
// the systemd double on a private system bus. A child process of this test (this program,
// run with --hold-debt) hands the debt to the keeper as the updater does, settles it or not
// as the parent tells it, and then ends: killed, or by its own exit. What the double did
// with the child's scope afterwards shows whether the service was started again.
#include "private_bus.h"
#include "service/Service_Keeper.h"
#include "test_status.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kUnit = "StorSvc.service";
const char* const kMarkers = "/run/tamo-updater";

// The child: one command a line on its standard input ("arm", "settle", "exit"), one
// answer a line on its output.
int holdDebt()
{
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "arm")
            std::cout << (tamo::keeper::arm(L"StorSvc") ? "held" : "not held") << std::endl;
        else if (command == "settle") {
            tamo::keeper::settle();
            std::cout << (tamo::keeper::armed() ? "held" : "settled") << std::endl;
        } else if (command == "exit")
            return 0;
    }
    // The parent went away: wait to be killed.
    pause();
    return 0;
}

class Child {
public:
    explicit Child(const char* self)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]); close(in[1]); close(out[0]); close(out[1]);
            execl(self, self, "--hold-debt", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }

    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            end();
        }
        if (to_ >= 0)
            close(to_);
        if (from_)
            fclose(from_);
    }

    std::string ask(const std::string& command)
    {
        const std::string line = command + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "(no child)";
        if (command == "exit")
            return "";
        char buf[64] = {0};
        if (!fgets(buf, sizeof buf, from_))
            return "(no answer)";
        std::string answer = buf;
        if (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }

    void killIt() { kill(pid_, SIGKILL); }

    // Reaps the child; its wait status.
    int end()
    {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> markersOf(pid_t pid)
{
    std::vector<std::string> out;
    const std::string mine = "owed-" + std::to_string(pid) + "-";
    if (DIR* d = opendir(kMarkers)) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, mine.c_str(), mine.size()) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string self;

struct KeeperCase {
    const char* what;
    std::vector<std::string> commands;  // asked of the child after it started
    std::vector<std::string> answers;
    bool killed;                        // else it exits by itself
    bool refused;                       // the manager refuses StartTransientUnit
    bool started;                       // the unit is started again after the end
};
std::ostream& operator<<(std::ostream& o, const KeeperCase& c) { return o << c.what; }

class SystemdKeeper : public ::testing::TestWithParam<KeeperCase> {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new PrivateBus(std::vector<std::pair<std::string, std::string>>{{kUnit, "inactive"}});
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
        if (geteuid() != 0)
            GTEST_SKIP() << "the keeper's marker lives in /run, where only root may write";
        ASSERT_TRUE(bus_->ok()) << "the private bus did not start";
        bus_->command({"reset"});
        // Stopped by the program, as the keeper finds it.
        bus_->command({"unit", kUnit, "inactive"});
    }

    static PrivateBus* bus_;
};

PrivateBus* SystemdKeeper::bus_ = nullptr;

TEST_P(SystemdKeeper, StartsTheServiceAfterAnEndOnlyWhileTheDebtIsHeld)
{
    const KeeperCase& t = GetParam();
    if (t.refused)
        bus_->command({"error", "StartTransientUnit", "org.freedesktop.DBus.Error.AccessDenied"});
    Child child(self.c_str());
    ASSERT_GT(child.pid(), 0);
    const pid_t pid = child.pid();
    for (std::size_t i = 0; i < t.commands.size(); ++i)
        EXPECT_EQ(child.ask(t.commands[i]), t.answers[i]) << t.commands[i];

    // One scope for the whole run, named after the process, asked for before anything else.
    const std::vector<std::string> calls = bus_->calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string prefix = "StartTransientUnit tamo-updater-" + std::to_string(pid) + "-";
    EXPECT_EQ(calls[0].compare(0, prefix.size(), prefix), 0) << calls[0];
    EXPECT_NE(calls[0].find(".scope fail"), std::string::npos) << calls[0];
    const std::string scope = calls[0].substr(std::strlen("StartTransientUnit "),
                                              calls[0].find(' ', prefix.size()) - std::strlen("StartTransientUnit "));

    if (t.killed)
        child.killIt();
    else
        child.ask("exit");
    const int status = child.end();
    EXPECT_EQ(t.killed ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL : WIFEXITED(status), true);

    // The double acts on the end at once; give it a couple of seconds, as the user would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::string> events;
    const std::string giveBack = scope.substr(0, scope.size() - std::strlen(".scope")) + "-give-back.service";
    for (;;) {
        events = lines(bus_->command({"keeper"}));
        const auto has = [&](const std::string& e) {
            return std::find(events.begin(), events.end(), e) != events.end();
        };
        // Done once systemd has let go of both units, whether the give-back ran or not.
        const bool collected = has("collected " + scope) && has("collected " + giveBack);
        const bool settled = t.refused || (collected && (has("skipped " + giveBack)
                             || (has("ran " + giveBack) && has("start " + std::string(kUnit)))));
        if (settled || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string state = bus_->command({"state", kUnit});
    EXPECT_EQ(state.find(t.started ? " active " : " inactive "), state.find(' ')) << state;
    const long starts = std::count(events.begin(), events.end(), "start " + std::string(kUnit));
    EXPECT_EQ(starts, t.started ? 1 : 0);
    if (t.refused)
        EXPECT_EQ(events, std::vector<std::string>{});
    else
        EXPECT_NE(std::find(events.begin(), events.end(), "ended " + scope), events.end());
    // No unit of the keeper's stays loaded once it has done its part.
    if (!t.refused) {
        for (const std::string& unit : {scope, giveBack})
            EXPECT_NE(std::find(events.begin(), events.end(), "collected " + unit), events.end())
                << unit << " stays loaded";
    }
    EXPECT_EQ(markersOf(pid), std::vector<std::string>{}) << "a marker of the ended process was left";
}

const std::vector<std::string> kArm = {"arm"};
const std::vector<std::string> kHeld = {"held"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemdKeeper,
    ::testing::Values(
        KeeperCase{"killed_owing", kArm, kHeld, true, false, true},
        // The keeper does not tell one end from another: an exit owing the service is an
        // end owing it (the program's way out settles it only when nothing is owed).
        KeeperCase{"exited_owing", kArm, kHeld, false, false, true},
        KeeperCase{"killed_after_settling", {"arm", "settle"}, {"held", "settled"}, true, false, false},
        KeeperCase{"exited_after_settling", {"arm", "settle"}, {"held", "settled"}, false, false, false},
        // Owing again after a settle: the same scope, the debt held by the marker alone.
        KeeperCase{"owing_again_after_settling", {"arm", "settle", "arm", "arm"},
                   {"held", "settled", "held", "held"}, true, false, true},
        // No keeper to be had: the program is told so, and nothing is left behind.
        KeeperCase{"refused_by_the_manager", kArm, {"not held"}, true, true, false}),
    [](const ::testing::TestParamInfo<KeeperCase>& i) { return std::string(i.param.what); });

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--hold-debt") == 0)
        return holdDebt();
    self = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return tamo_test::runAllTests();
}
