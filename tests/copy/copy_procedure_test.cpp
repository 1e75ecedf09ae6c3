// The copy's rules, proved once for every platform: the procedure run against a scripted
// device (scripted_device.h) in place of the platform's primitives. What only a real
// filesystem shows is in firmware_copy_test.cpp (Linux) and tests/windows/copy_test.cpp.
#include "copy/Copy_Names.h"
#include "copy/Copy_Primitives.h"

#include "firmware_bytes.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

// Three pieces, the last a short one.
const std::string firmware = bytesOf(2 * copyPieceBytes + 1000, 1);
const std::string old = bytesOf(200 * 1024, 2);
const std::string leftover = ".tamo-0123abcd.tmp"; // as a run ended mid-copy leaves it
// The copy names its temporaries itself; the cases below name the first it created so,
// and the old firmware it set aside so.
const std::string first = "(the copy's first temporary)";
const std::string setAside = "(the old firmware set aside)";

using Files = std::map<std::string, std::string>;

// One row of the table: `arrange` scripts a fresh device, `copyWith` runs on it, and then the
// result and the folder are compared with `copied` and `after`. The two give-up members stand last
// and have defaults, so a row without a give-up simply leaves them out.
struct ProcedureCase {
    const char* what;
    std::function<void(Scripted_Device&)> arrange;
    Drive_Volume::State volume;
    bool copied;
    Files after;
    // The window gives the copy up at this step's n-th call ("" never), as it does when the
    // device stalls in it.
    std::string giveUpAt = "";
    // Compared with the call number the device passes to `during`: "write", 2 means inside the
    // second write, when one piece is already stored.
    int giveUpCall = 1;
};

// GoogleTest finds this overload through the case's namespace, so it must stay beside
// ProcedureCase. A failure then prints the description instead of the object's raw bytes.
void PrintTo(const ProcedureCase& c, std::ostream* os)
{
    *os << c.what;
}

// A device with room for the new firmware only once the old one is gone.
void roomOnlyWithoutTheOld(Scripted_Device& d)
{
    // The old file takes 204,800 bytes, so the new one falls 204,790 bytes short while it is there
    // and fits with 10 to spare once it is gone. Cases that need other figures call this first and
    // change them afterwards.
    d.files = {{"a.fup", old}};
    d.capacity = firmware.size() + 10;
}

std::vector<ProcedureCase> procedureCases()
{
    const auto with = [](Files files) { return [files](Scripted_Device& d) { d.files = files; }; };
    // The old firmware under the name, and steps that fail at their n-th call.
    const auto overOld = [](std::map<std::string, int> faults) {
        return [faults](Scripted_Device& d) {
            d.files = {{"a.fup", old}};
            d.failAt = faults;
        };
    };
    const Drive_Volume::State unscanned = Drive_Volume::unscanned, identified = Drive_Volume::identified;
    return {
        {"copies onto an empty device", with({}), unscanned, true, {{"a.fup", firmware}}},
        {"replaces the old firmware", with({{"a.fup", old}, {"b.fup", "other"}}), unscanned, true,
         {{"a.fup", firmware}, {"b.fup", "other"}}},
        {"removes leftovers of ended runs",
         with({{leftover, "left"}, {".tamo-ffffffff.part", "left"}, {".tamo-0123abcd.old", old}}), unscanned, true,
         {{"a.fup", firmware}}},
        {"keeps names that only look like leftovers",
         with({{".tamo-0123ABCD.tmp", "x"}, {".tamo-0123abcd.tmp.fup", "x"}, {".tamo-0123abc.tmp", "x"}}), unscanned,
         true, {{".tamo-0123ABCD.tmp", "x"}, {".tamo-0123abcd.tmp.fup", "x"}, {".tamo-0123abc.tmp", "x"}, {"a.fup", firmware}}},
        {"keeps a leftover's name that is no file",
         [](Scripted_Device& d) {
             d.files = {{leftover, ""}};
             d.notFiles = {leftover};
         },
         unscanned, true, {{leftover, ""}, {"a.fup", firmware}}},
        {"keeps a leftover's name that is the source",
         [](Scripted_Device& d) {
             d.files = {{leftover, firmware}};
             d.sourceOnDevice = leftover;
         },
         unscanned, true, {{leftover, firmware}, {"a.fup", firmware}}},
        {"keeps the temporary another run is writing",
         [](Scripted_Device& d) {
             d.files = {{leftover, "left"}};
             d.heldByOtherRun = {leftover};
         },
         unscanned, true, {{leftover, "left"}, {"a.fup", firmware}}},
        {"temporary's name taken fifteen times", [](Scripted_Device& d) { d.namesTaken = 15; }, unscanned, true,
         {{"a.fup", firmware}}},
        {"every temporary's name taken",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.namesTaken = 1000;
         },
         unscanned, false, {{"a.fup", old}}},
        {"empty source (a download's placeholder)", [](Scripted_Device& d) { d.source.clear(); }, unscanned, false,
         {}},
        {"refuses a copy onto itself",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", firmware}};
             d.targetIsSource = true;
         },
         unscanned, false, {{"a.fup", firmware}}},
        {"source that does not open", [](Scripted_Device& d) { d.sourceOpens = false; }, unscanned, false, {}},
        {"no room until the old firmware goes", roomOnlyWithoutTheOld, unscanned, true, {{"a.fup", firmware}}},
        {"no room even without the old firmware",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.capacity = old.size() + 1000;
         },
         unscanned, false, {{"a.fup", old}}},
        {"says no room while it reports room for the whole file",
         [](Scripted_Device& d) {
             roomOnlyWithoutTheOld(d);
             d.reportedFree = 1 << 30;
         },
         unscanned, false, {{"a.fup", old}}},
        {"no room and the free space unknown",
         [](Scripted_Device& d) {
             roomOnlyWithoutTheOld(d);
             d.failAt["freeSpace"] = 1;
         },
         unscanned, false, {{"a.fup", old}}},
        {"no room counted in whole clusters",
         [](Scripted_Device& d) {
             // Enough bytes once the old file goes, but the new one takes whole clusters.
             roomOnlyWithoutTheOld(d);
             d.unit = 4096;
         },
         unscanned, false, {{"a.fup", old}}},
        {"given up, then the device says no room", roomOnlyWithoutTheOld, unscanned, false,
         {{"a.fup", old}, {first, firmware.substr(0, copyPieceBytes)}}, "write", 2},
        {"given up while a piece is flushed", with({{"a.fup", old}}), unscanned, false,
         {{"a.fup", old}, {first, firmware.substr(0, copyPieceBytes)}}, "flushBehind", 1},
        {"given up during the read-back, the device answers later", with({{"a.fup", old}}), unscanned, false,
         {{"a.fup", old}, {first, firmware}}, "readBack", 2},
        {"given up before the naming", with({{"a.fup", old}}), unscanned, false,
         {{"a.fup", old}, {first, firmware}}, "prepareNaming", 1},
        {"given up while the old firmware is set aside: the name empty, nothing more done", with({{"a.fup", old}}),
         unscanned, false, {{setAside, old}, {first, firmware}}, "setOldAside", 1},
        {"given up while naming: the verified file has the name, the old one aside, no folder flush",
         with({{"a.fup", old}}), unscanned, false, {{"a.fup", firmware}, {setAside, old}}, "nameTemporary", 1},
        {"given up while the name is stored: the old one stays aside", with({{"a.fup", old}}), unscanned, false,
         {{"a.fup", firmware}, {setAside, old}}, "storeName", 1},
        {"given up onto an empty device while naming", with({}), unscanned, false, {{"a.fup", firmware}},
         "nameTemporary", 1},
        {"given up before anything was opened", with({{"a.fup", old}}), unscanned, false, {{"a.fup", old}},
         "openSource", 1},
        {"old firmware cannot be set aside (held by another program)",
         overOld({{"setOldAside", 1}}),
         unscanned, false, {{"a.fup", old}}},
        {"rename refused: the old firmware gets its name back",
         overOld({{"nameTemporary", 1}}),
         unscanned, false, {{"a.fup", old}}},
        {"rename refused and the old firmware's name refused too: the name empty, never a part",
         overOld({{"nameTemporary", 1}, {"restoreOld", 1}}),
         unscanned, false, {{setAside, old}}},
        {"the device does not take the name for sure",
         overOld({{"storeName", 1}}),
         unscanned, false, {{"a.fup", firmware}, {setAside, old}}},
        {"device stores other bytes",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.corrupts = true;
         },
         unscanned, false, {{"a.fup", old}}},
        {"source changes during the copy",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.sourceChanges = true;
         },
         unscanned, false, {{"a.fup", old}}},
        {"write error that is not a full device",
         overOld({{"write", 2}}),
         unscanned, false, {{"a.fup", old}}},
        {"flush fails",
         overOld({{"flush", 1}}),
         unscanned, false, {{"a.fup", old}}},
        {"folder flush fails", [](Scripted_Device& d) { d.failAt["flushFolder"] = 1; }, unscanned, false,
         {{"a.fup", firmware}}},
        {"folder flush not supported here",
         [](Scripted_Device& d) { d.folderFlush = Copy_Primitives::Folder_Flush::notSupportedHere; }, unscanned, true,
         {{"a.fup", firmware}}},
        {"onto the identified volume", with({{"a.fup", old}}), identified, true, {{"a.fup", firmware}}},
        {"drive id no longer names the identified volume",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.onVolumeAnswers = {false};
         },
         identified, false, {{"a.fup", old}}},
        {"drive id names another volume by the naming",
         [](Scripted_Device& d) {
             d.files = {{"a.fup", old}};
             d.onVolumeAnswers = {true, false};
         },
         identified, false, {{"a.fup", old}}},
        {"volume found but not identified", with({{"a.fup", old}}), Drive_Volume::unidentified, false,
         {{"a.fup", old}}},
    };
}

// The device's folder as names and what each holds ("firmware", "old", "firmware, first
// N bytes", "N other bytes"), so that a failure reads as such and not as megabytes. The
// copy's first temporary (`created`'s first name) is listed as `first`.
std::map<std::string, std::string> described(const Files& files, const std::vector<std::string>& created = {},
                                             const std::vector<std::string>& setAsideAs = {})
{
    std::map<std::string, std::string> out;
    for (const auto& file : files) {
        const std::string& content = file.second;
        std::string name = !created.empty() && file.first == created.front() ? first : file.first;
        if (!setAsideAs.empty() && file.first == setAsideAs.back())
            name = setAside;
        if (content == firmware)
            out[name] = "firmware";
        else if (content == old)
            out[name] = "old";
        else if (!content.empty() && firmware.compare(0, content.size(), content) == 0)
            out[name] = "firmware, first " + std::to_string(content.size()) + " bytes";
        else
            out[name] = std::to_string(content.size()) + " other bytes";
    }
    return out;
}

class CopyProcedure : public ::testing::TestWithParam<ProcedureCase> {};

TEST_P(CopyProcedure, KeepsTheDeviceFirmwareWhole)
{
    const ProcedureCase& c = GetParam();
    Scripted_Device device;
    device.source = firmware;
    c.arrange(device);
    Copy_Watch watch;
    size_t givenUpAfter = 0;
    bool giveUpSaidUnclaimed = false;
    device.during = [&](const std::string& step, int call) {
        if (step == c.giveUpAt && call == c.giveUpCall) {
            giveUpSaidUnclaimed = watch.giveUp();
            givenUpAfter = device.log.size();
        }
    };
    Drive_Volume volume;
    volume.state = c.volume;

    const bool copied = copyWith(device, wxT("./a.fup"), wxT("/media/TAMO/a.fup"), volume, &watch);

    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(described(device.files, device.created, device.setAsideAs), described(c.after));
    if (!c.giveUpAt.empty()) {
        ASSERT_GT(givenUpAfter, 0u) << "the window never gave up";
        EXPECT_EQ(device.log.size(), givenUpAfter) << "went on after the give-up with " << device.log[givenUpAfter];
        // Once the name is claimed the window can no longer say the name is as it was.
        const std::set<std::string> naming{"setOldAside", "nameTemporary", "storeName", "removeSetAside"};
        EXPECT_EQ(giveUpSaidUnclaimed, naming.count(c.giveUpAt) == 0);
    }
    if (copied) {
        EXPECT_EQ(watch.storedBytes(), firmware.size());
        EXPECT_EQ(watch.phase(), Copy_Watch::finished);
    }
}

// A case's description as a test name: letters and digits kept, the rest "_".
std::string caseName(const ::testing::TestParamInfo<ProcedureCase>& info)
{
    // GoogleTest takes only letters, digits and underscores, and no name twice, so descriptions
    // must still differ after this: "flush fails" becomes "flush_fails".
    std::string name = info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyProcedure, ::testing::ValuesIn(procedureCases()), caseName);

TEST(CopyProcedureSteps, InTheirOrder)
{
    Scripted_Device device;
    device.source = firmware;
    device.files = {{"a.fup", old}};
    Drive_Volume volume;
    volume.state = Drive_Volume::identified;
    ASSERT_TRUE(copyWith(device, wxT("a.fup"), wxT("X:a.fup"), volume, nullptr));
    const std::vector<std::string> expected{
        "openSource",    "openFolder",  "onVolume",    "lookAtTarget",  "temporaryNames", "freeSpace",
        "createTemporary", "write",     "flushBehind", "write",         "flushBehind",     "write",
        "flushBehind",   "flush",       "beginReadBack", "readBack",    "readBack",        "readBack",
        "endReadBack",   "sourceUnchanged", "closeTemporary", "onVolume", "prepareNaming", "setOldAside",
        "nameTemporary", "storeName",   "removeSetAside", "flushFolder"};
    EXPECT_EQ(device.log, expected);
}

TEST(CopyProcedureSteps, LeftoversAreLookedAtOneByOne)
{
    Scripted_Device device;
    device.source = firmware;
    // One name of each kind: a leftover to remove, one held by another run, and one outside the
    // pattern. The third gets no "lookAtLeftover" at all, and the held one gets no
    // "removeLeftover".
    device.files = {{".tamo-00000000.tmp", "left"}, {".tamo-11111111.tmp", "held"}, {".tamo-not-ours", "x"}};
    device.heldByOtherRun = {".tamo-11111111.tmp"};
    ASSERT_TRUE(copyWith(device, wxT("a.fup"), wxT("/m/a.fup"), Drive_Volume(), nullptr));
    const std::vector<std::string> expected{"openSource",     "openFolder",     "lookAtTarget",
                                            "temporaryNames", "lookAtLeftover", "removeLeftover",
                                            "lookAtLeftover", "freeSpace",      "createTemporary"};
    // Stops the test here on a short log, since the range below would otherwise run past its end.
    // Only the beginning is compared; the later steps are covered by the test above.
    ASSERT_GE(device.log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(device.log.begin(), device.log.begin() + expected.size()), expected);
}

// Each name tried is a new one of the temporaries' pattern, over both attempts, and a
// device that finds every name taken is given sixteen.
TEST(CopyProcedureSteps, TemporaryNamesAreFreshAndTriedSixteenTimes)
{
    for (const int taken : {0, 15, 16, 1000}) {
        SCOPED_TRACE("names taken: " + std::to_string(taken));
        Scripted_Device device;
        device.source = firmware;
        roomOnlyWithoutTheOld(device); // two attempts
        device.namesTaken = taken;
        const bool copied = copyWith(device, wxT("a.fup"), wxT("/m/a.fup"), Drive_Volume(), nullptr);
        EXPECT_EQ(copied, taken < 16);
        // The first attempt asks for the taken names and one more, the second for one more again:
        // 0 taken gives 2, and 15 gives 17, so the limit of sixteen holds for each attempt and not
        // for both together. With 16 or more taken the first attempt ends after 16, and there is
        // no second.
        EXPECT_EQ(device.namesAsked.size(), taken < 16 ? static_cast<size_t>(taken) + 2 : 16u);
        const std::set<std::string> distinct(device.namesAsked.begin(), device.namesAsked.end());
        EXPECT_EQ(distinct.size(), device.namesAsked.size());
        for (const std::string& name : device.namesAsked)
            EXPECT_TRUE(isCopyTemporaryName(name)) << name;
    }
}

TEST(CopyProcedureSteps, ProgressIsWhatTheDeviceTook)
{
    // Each piece is pushed to the device before the next is written, and the watch counts
    // only what the device said it took: a slow device moves it every piece.
    struct Behind : Scripted_Device {
        std::vector<std::uint64_t> storedSeen;
        Copy_Watch* watch = nullptr;
        Result flushBehind(std::uint64_t written, std::uint64_t& stored) override
        {
            // Read before this call answers, so each entry shows what the previous answer made of
            // the progress.
            storedSeen.push_back(watch->storedBytes());
            // The override replaces the scripted step, so it has to keep the log itself.
            log.push_back("flushBehind");
            // With three writes the answers are 0, one piece, and one piece plus 1000 bytes.
            stored = written > copyPieceBytes ? written - copyPieceBytes : 0; // one piece behind
            return done;
        }
    } device;
    Copy_Watch watch;
    device.watch = &watch;
    device.source = firmware;
    ASSERT_TRUE(copyWith(device, wxT("a.fup"), wxT("/m/a.fup"), Drive_Volume(), &watch));
    for (size_t size : device.writes)
        EXPECT_LE(size, copyPieceBytes);
    // The third answer does not show here, as no later call reads it. If the watch counted written
    // bytes instead, the second entry would already be above 0.
    EXPECT_EQ(device.storedSeen, (std::vector<std::uint64_t>{0, 0, copyPieceBytes}));
    // The last "flushBehind" answer was still a piece short; the full size is reached only by the
    // steps after it.
    EXPECT_EQ(watch.storedBytes(), firmware.size());
    EXPECT_EQ(watch.totalBytes(), firmware.size());
}

} // namespace
