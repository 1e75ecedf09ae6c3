#ifndef TAMO_TEST_STATUS_H
#define TAMO_TEST_STATUS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tamo_test {

// The exit status of a test program that skipped cases and failed none. Every GoogleTest
// program is registered with it as its SKIP_RETURN_CODE, so ctest reports the skip rather
// than a pass (a failure always wins: it ends with 1).
constexpr int kSkippedStatus = 77;

// RUN_ALL_TESTS, with a run that passed only because cases were skipped ending in
// kSkippedStatus.
inline int runAllTests()
{
    const int result = RUN_ALL_TESTS();
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return kSkippedStatus;
    return result;
}

// Ends the running test when what it must set up (a private mount namespace, a loop
// device, a mount) cannot be had. Without root that is a skip with the reason; root has
// everything the set-up needs, so there it is a fault and fails the test.
inline void setUpFailed(const std::string& why)
{
    if (::geteuid() == 0)
        GTEST_FAIL() << "set-up failed, as root: " << why;
    GTEST_SKIP() << why;
}

// Moves the whole test process into a private mount namespace, once, so that its mounts
// stay its own. Empty when done; otherwise why not (kept as text: errno is long gone by a
// later call).
inline std::string whyNoPrivateMounts()
{
    if (::geteuid() != 0)
        return "needs root for a private mount namespace";
    static const std::string failure = []() -> std::string {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0)
            return {};
        return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }();
    return failure;
}

}  // namespace tamo_test

#endif
