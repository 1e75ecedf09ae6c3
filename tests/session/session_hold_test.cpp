// The session hold on Linux: the logind inhibitor lock it takes while it lives, seen from
// the logind double's side (what was asked, whether the lock's descriptor is still open),
// and the update's indifference to a logind that is missing, refuses, or has no bus.
#include "copy/Session_Hold.h"
#include "private_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const std::string kLock = "shutdown:sleep block Tamo Updater|Installing the TAMO firmware update";

// Points the program's system bus at `address` for the life of the object.
class SystemBusAt {
public:
    explicit SystemBusAt(const std::string& address)
    {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            saved_ = std::make_unique<std::string>(old);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAt()
    {
        if (saved_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    SystemBusAt(const SystemBusAt&) = delete;
    SystemBusAt& operator=(const SystemBusAt&) = delete;

private:
    std::unique_ptr<std::string> saved_;
};

Lines lines(const std::string& text)
{
    Lines out;
    std::string::size_type from = 0, to;
    while ((to = text.find('\n', from)) != std::string::npos) {
        out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

class SessionHold : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus_ = new PrivateBus({}, {"--logind"}); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(bus_->ok()) << "the private bus with the logind double did not start";
        bus_->command({"logind-error", "Inhibit"});
        before_ = locks().size();
    }

    // Every lock the double granted during this test: "held|released what mode who|why".
    static Lines locks() { return lines(bus_->command({"logind-locks"})); }
    Lines ours() const
    {
        const Lines all = locks();
        return Lines(all.begin() + static_cast<long>(std::min(before_, all.size())), all.end());
    }
    // The double notices a closed lock in its own time: wait for it, a few seconds at most.
    Lines oursOnceReleased() const
    {
        Lines now = ours();
        for (int i = 0; i < 100 && !now.empty() && now.back().rfind("held ", 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = ours();
        }
        return now;
    }

    static PrivateBus* bus_;
    std::size_t before_ = 0;
};

PrivateBus* SessionHold::bus_ = nullptr;

TEST_F(SessionHold, BlocksShutdownAndSleepWhileItLivesAndLetsGoAfter)
{
    SystemBusAt at(bus_->address());
    {
        Session_Hold hold(nullptr);
        EXPECT_TRUE(hold.held());
        EXPECT_EQ(ours(), Lines{"held " + kLock}) << "one block lock for shutdown and sleep, with our name and reason";
        // Still held a while later: nothing but the end of the hold lets it go.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(ours(), Lines{"held " + kLock});
    }
    EXPECT_EQ(oursOnceReleased(), Lines{"released " + kLock}) << "the lock's descriptor was closed with the hold";
}

TEST_F(SessionHold, AProgramStartedDuringTheHoldDoesNotInheritTheLock)
{
    SystemBusAt at(bus_->address());
    pid_t child = -1;
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    {
        Session_Hold hold(nullptr);
        ASSERT_TRUE(hold.held());
        child = fork();
        if (child == 0) {
            // A program that outlives the copy: it ends when the test closes its input.
            dup2(toChild[0], 0);
            close(toChild[0]);
            close(toChild[1]);
            execl("/bin/sh", "sh", "-c", "read x", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
    }
    close(toChild[0]);
    EXPECT_EQ(oursOnceReleased(), Lines{"released " + kLock}) << "the child kept the PC from shutting down";
    close(toChild[1]);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST_F(SessionHold, ARefusalChangesNothing)
{
    SystemBusAt at(bus_->address());
    bus_->command({"logind-error", "Inhibit", "org.freedesktop.DBus.Error.AccessDenied"});
    {
        Session_Hold hold(nullptr);
        EXPECT_FALSE(hold.held());
    }
    EXPECT_EQ(ours(), Lines{}) << "nothing was granted";
    const Lines calls = lines(bus_->command({"logind-calls"}));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Inhibit|shutdown:sleep|Tamo Updater|Installing the TAMO firmware update|block");
}

TEST(SessionHoldWithoutLogind, ABusWithoutLogindOrNoBusAtAllHoldsNothingAndFailsNothing)
{
    PrivateBus withoutLogind;
    ASSERT_TRUE(withoutLogind.ok());
    for (const std::string& address :
         {withoutLogind.address(), std::string("unix:path=/nonexistent/tamo-no-bus/socket")}) {
        SystemBusAt at(address);
        Session_Hold hold(nullptr);
        EXPECT_FALSE(hold.held()) << address;
    }
    // The systemd double on that bus was asked nothing.
    EXPECT_EQ(withoutLogind.calls(), Lines{});
}

}  // namespace
