// The transfer on its own: a scripted copy routine stands for the device, which takes data,
// stops answering at a chosen step, or comes back. The verdict, the stall rule and the
// progress the window is shown, with the library's real threads, timers and event loop.
#include "copy/Firmware_Transfer.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kLimit{400};

// Where the scripted device stops answering.
enum class Stuck { never, writing, verifying, naming, flushingFolder };

// A device under test's control: the copy runs its steps, and at the chosen one waits
// until released (as a call the device never answers), then goes on. It honours the
// give-up as the copy does: no step on the device after it.
class Scripted_Device {
public:
    explicit Scripted_Device(Stuck stuck, bool trickle = false) : stuck_(stuck), trickle_(trickle) {}

    bool copy(Copy_Watch* watch)
    {
        watch->begin(4000000);
        for (int piece = 0; piece < 4; ++piece) {
            if (watch->givenUp())
                return finish(false);
            hangIf(Stuck::writing, watch);
            watch->stored(1000000);
        }
        watch->enter(Copy_Watch::verifying);
        hangIf(Stuck::verifying, watch);
        watch->progressed();
        watch->enter(Copy_Watch::renaming);
        if (watch->givenUp() || !watch->claimName())
            return finish(false);
        hangIf(Stuck::naming, watch);
        watch->progressed();  // the rename has returned
        hangIf(Stuck::flushingFolder, watch);
        watch->progressed();  // the folder is flushed
        watch->enter(Copy_Watch::finished);
        return finish(true);
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitUntilReturned(milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [this] { return returned_; });
    }
    bool returned()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return returned_;
    }

private:
    void hangIf(Stuck here, Copy_Watch* watch)
    {
        if (here != stuck_)
            return;
        std::unique_lock<std::mutex> guard(lock_);
        while (!released_) {
            // Slow, not stuck: the device takes a little every so often.
            changed_.wait_for(guard, milliseconds(50));
            if (trickle_)
                watch->progressed();
        }
    }
    bool finish(bool copied)
    {
        std::lock_guard<std::mutex> guard(lock_);
        returned_ = true;
        changed_.notify_all();
        return copied;
    }

    const Stuck stuck_;
    const bool trickle_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    bool returned_ = false;
};

class TransferTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A worker still held would end the process with the transfer: let it come back.
        if (device)
            device->release();
        if (device && started) {
            EXPECT_TRUE(device->waitUntilReturned(milliseconds(5000)));
        }
        tamo_test::pumpUntil([] { return false; }, milliseconds(50));
        transfer.reset();
    }

    void start(Stuck stuck, bool trickle = false)
    {
        device.emplace(stuck, trickle);
        Transfer_Options options;
        options.stallLimit = kLimit;
        options.watchPeriod = milliseconds(20);
        options.endStuckProcess = endStuckProcess;
        options.copy = [this](const wxString&, const wxString&, const Drive_Volume&, Copy_Watch* watch) {
            watchSeen = watch;
            return device->copy(watch);
        };
        transfer = std::make_unique<Firmware_Transfer>(
            options,
            [this](bool copied) {
                verdicts.push_back(copied);
                // What the window does next is give the service back: by now a copy that
                // failed by the stall rule (its worker is left behind, with its watch) must
                // have been told to start nothing more on the device. A copy that ended by
                // itself has taken its watch with it.
                if (!copied)
                    givenUpAtVerdict = watchSeen.load()->givenUp();
            },
            [this](const Copy_Watch& watch, milliseconds quiet) {
                storedSeen.push_back(watch.storedBytes());
                longestQuiet = std::max(longestQuiet, quiet);
            });
        began = std::chrono::steady_clock::now();
        transfer->start(wxT("./update.fup"), wxT("/media/tamo/TAMO/update.fup"), Drive_Volume());
        started = true;
    }

    bool pumpUntilVerdict(milliseconds timeout = milliseconds(5000))
    {
        return tamo_test::pumpUntil([this] { return !verdicts.empty(); }, timeout);
    }
    milliseconds elapsed() const
    {
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    }

    // How the transfer ends the process for a stuck worker; the transfer's own when empty.
    std::function<void()> endStuckProcess;
    std::optional<Scripted_Device> device;
    std::unique_ptr<Firmware_Transfer> transfer;
    // Written by the worker as the copy begins.
    std::atomic<Copy_Watch*> watchSeen{nullptr};
    std::vector<bool> verdicts;
    bool givenUpAtVerdict = false;
    std::vector<std::uint64_t> storedSeen;
    milliseconds longestQuiet{0};
    std::chrono::steady_clock::time_point began;
    bool started = false;
};

struct StuckCase {
    const char* what;
    Stuck stuck;
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.what; }

class StuckAt : public TransferTest, public ::testing::WithParamInterface<StuckCase> {};

// Whatever step the device stops answering at, the naming of the file and the folder's
// flush included, the verdict comes once the stall limit has passed without progress; the
// copy has been given up before it; the worker's late return changes nothing.
TEST_P(StuckAt, AnyStepGetsAFailedVerdictAfterTheStallLimit)
{
    start(GetParam().stuck);
    ASSERT_TRUE(pumpUntilVerdict());
    EXPECT_GE(elapsed(), kLimit);
    EXPECT_EQ(verdicts, std::vector<bool>{false});
    EXPECT_TRUE(givenUpAtVerdict);
    EXPECT_FALSE(transfer->running());
    EXPECT_FALSE(device->returned()) << "the verdict waited for the device";

    device->release();
    ASSERT_TRUE(device->waitUntilReturned(milliseconds(5000)));
    tamo_test::pumpUntil([] { return false; }, milliseconds(100));
    EXPECT_EQ(verdicts, std::vector<bool>{false});
}

INSTANTIATE_TEST_SUITE_P(Steps, StuckAt,
                         ::testing::Values(StuckCase{"writing", Stuck::writing}, StuckCase{"verifying", Stuck::verifying},
                                           StuckCase{"naming", Stuck::naming},
                                           StuckCase{"flushing_the_folder", Stuck::flushingFolder}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(TransferTest, ADeviceThatAnswersGetsItsVerdictOnce)
{
    start(Stuck::never);
    ASSERT_TRUE(pumpUntilVerdict());
    tamo_test::pumpUntil([] { return false; }, milliseconds(100));
    EXPECT_EQ(verdicts, std::vector<bool>{true});
    EXPECT_FALSE(givenUpAtVerdict);
}

TEST_F(TransferTest, ASlowDeviceThatKeepsTakingDataIsNotGivenUpAtAnyStep)
{
    start(Stuck::naming, /*trickle=*/true);
    tamo_test::pumpUntil([] { return false; }, kLimit * 4);
    EXPECT_TRUE(verdicts.empty());
    EXPECT_TRUE(transfer->running());
    device->release();
    ASSERT_TRUE(pumpUntilVerdict());
    EXPECT_EQ(verdicts, std::vector<bool>{true});
}

TEST_F(TransferTest, TheWindowIsShownWhatTheDeviceHasStoredAndForHowLongItHasBeenQuiet)
{
    start(Stuck::verifying);
    ASSERT_TRUE(pumpUntilVerdict());
    ASSERT_FALSE(storedSeen.empty());
    EXPECT_EQ(storedSeen.back(), 4000000u);
    // Shown while quiet, up to the stall limit.
    EXPECT_GE(longestQuiet, kLimit / 2);
    EXPECT_LT(longestQuiet, kLimit + milliseconds(200));
}

// A close that cannot wait for the window's events waits here, by the same rule.
TEST_F(TransferTest, AwaitingTheVerdictWaitsNoLongerThanTheStallLimit)
{
    start(Stuck::naming);
    transfer->awaitVerdict();
    EXPECT_GE(elapsed(), kLimit);
    EXPECT_LT(elapsed(), kLimit + milliseconds(2000));
    EXPECT_EQ(verdicts, std::vector<bool>{false});
    EXPECT_TRUE(givenUpAtVerdict);
    // A second wait has nothing left to wait for.
    transfer->awaitVerdict();
    EXPECT_EQ(verdicts.size(), 1u);
}

TEST_F(TransferTest, AwaitingTheEndGivesNoVerdict)
{
    start(Stuck::never);
    EXPECT_TRUE(transfer->awaitEnd());
    tamo_test::pumpUntil([] { return false; }, milliseconds(100));
    EXPECT_TRUE(verdicts.empty());
    EXPECT_FALSE(transfer->running());
}

// The library would wait for the stuck worker at exit, forever: a transfer that goes while
// its given-up worker is still held by the device ends the process at once, through
// its options' endStuckProcess, saying it did not end cleanly.
TEST_F(TransferTest, GoingWhileAGivenUpWorkerIsStillStuckEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            endStuckProcess = [] {
                std::fprintf(stderr, "ended through endStuckProcess\n");
                std::fflush(stderr);
                std::_Exit(4);
            };
            start(Stuck::writing);
            if (!pumpUntilVerdict())
                std::exit(3);
            transfer.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "ended through endStuckProcess");
}

}  // namespace
