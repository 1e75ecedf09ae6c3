// The drive scanner against the scripted WMI double: what a pass asks WMI, what it stores,
// what it returns when a call fails, and that it gives back everything it took.
#include "detect/Drive_Detector.h"
#include "fake_wmi.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using fake_wmi::Call;
using fake_wmi::Drive;
using fake_wmi::Layout;
using fake_wmi::LogicalDisk;
using fake_wmi::Partition;
using fake_wmi::text;

// Both properties become readable texts here. Cases that need a missing, null or numeric property
// build Drive directly instead.
Drive drive(const std::wstring& caption, const std::wstring& id, std::vector<Partition> parts)
{
    return Drive{text(caption), text(id), std::move(parts)};
}

// The letters become logical disks in the order given, which matters because a pass keeps the last
// one it finds. An empty list gives a partition without a drive letter.
Partition partition(const std::wstring& id, std::vector<std::wstring> letters)
{
    Partition p{text(id), {}};
    for (const std::wstring& l : letters)
        p.logicalDisks.push_back(LogicalDisk{text(l)});
    return p;
}

// One matching device: \\.\PHYSICALDRIVE1, one partition, drive letter `letter`.
Drive tamo(const std::wstring& letter, int disk = 1)
{
    // The number goes into both the device id and the partition id, because the scanner's
    // follow-up queries name objects by those ids. tamo(L"H:", 3) gives \\.\PHYSICALDRIVE3 and
    // "Disk #3, Partition #0", so several devices in one layout stay distinct.
    const std::wstring n = std::to_wstring(disk);
    return drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE" + n,
                 {partition(L"Disk #" + n + L", Partition #0", {letter})});
}

// A drive whose caption does not match but which does have a letter. A scan that took it by
// mistake would store "C:" and so show up in the stored id.
Drive systemDisk()
{
    return drive(L"Samsung SSD 870 EVO 1TB", L"\\\\.\\PHYSICALDRIVE0",
                 {partition(L"Disk #0, Partition #0", {L"C:"})});
}

// The scanner's lasting state is in the globals detectedDrive and securityInitialized, not in a
// detector object. The fixture therefore separates a new process (startProcess) from a further
// pass in the same process (pass), and tests combine the two.
class ScannerTest : public ::testing::Test {
protected:
    // The globals outlive a test, so each test starts from a new process with no drives. Tests
    // that need drives call startProcess again or change the layout.
    void SetUp() override { startProcess({}); }

    // A new process: nothing stored, security never set, COM never initialised.
    void startProcess(const Layout& layout)
    {
        fake_wmi::reset(layout);
        detectedDrive = "";
        securityInitialized = false;
    }

    // After every pass, whatever it did, nothing it took from COM may be left over.
    void expectAllReleased()
    {
        // The first three counters catch what was taken and not given back. badFrees and
        // overReleases catch the opposite mistake, giving something back twice, which a count of
        // live items alone need not show.
        const fake_wmi::Counters c = fake_wmi::counters();
        EXPECT_EQ(c.liveObjects, 0) << "COM objects not released";
        EXPECT_EQ(c.liveBstrs, 0) << "BSTRs not freed";
        EXPECT_EQ(c.filledVariants, 0) << "VARIANTs not cleared";
        EXPECT_EQ(c.badFrees, 0) << "strings freed that were not live";
        EXPECT_EQ(c.overReleases, 0) << "objects released once too often";
        // BSTR is only a wide-character pointer type, so the compiler cannot tell a SysAllocString
        // result from other wide text. The double has to check it at run time.
        EXPECT_EQ(c.nonBstrArguments, 0) << "texts handed to WMI that are not BSTRs";
    }

    // Runs one scan and checks the resource balance whatever the scan returned, so failing passes
    // are held to the same rule as successful ones.
    int pass()
    {
        // The temporary detector is destroyed at the end of this statement, so the counters are
        // read after its destructor has run.
        int result = Drive_Detector().scan();
        expectAllReleased();
        return result;
    }

    // Asks a detector that has not scanned anything. It can only report an id that an earlier
    // detector left in the shared state, which is how a find carries over from pass to pass.
    std::string stored() { return Drive_Detector().getDrive().ToStdString(); }
};

// ---- what one pass asks -----------------------------------------------------------------------

TEST_F(ScannerTest, OnePassAsksWmiInThisOrderWithTheseArguments)
{
    // The system disk comes first so that the transcript shows both paths: one Caption read and
    // nothing more for a drive that does not match, then the full descent for the one that does.
    startProcess({systemDisk(), tamo(L"E:")});
    ASSERT_EQ(pass(), 0);

    // The queries nest: partitions are listed while the drive enumeration is still open, and
    // logical disks while the partition enumeration is. Each enumeration ends with one more Next
    // that yields nothing, so the last three entries close the logical disks, the partitions and
    // the drives in that order. Each associators query is two adjacent literals that form a single
    // entry; a comma between them would make it two.
    const std::vector<std::wstring> expected = {
        L"CoInitializeEx(NULL, 2)",
        L"CoInitializeSecurity(NULL, -1, NULL, NULL, 2, 3, NULL, 0, NULL)",
        L"CoCreateInstance(CLSID_WbemLocator, NULL, 0x17, IID_IWbemLocator)",
        L"ConnectServer(\"root\\CIMV2\", NULL, NULL, NULL, 128, NULL, ctx=NULL)",
        L"ExecQuery(\"WQL\", \"SELECT * FROM Win32_DiskDrive\", 32, ctx=NULL)",
        L"Next(NextDrive, -1, 1)",
        L"Get(\"Caption\", 0, type=NULL, flavor=NULL)", // the system disk: no match
        L"Next(NextDrive, -1, 1)",
        L"Get(\"Caption\", 0, type=NULL, flavor=NULL)",
        L"Get(\"DeviceID\", 0, type=NULL, flavor=NULL)",
        L"ExecQuery(\"WQL\", \"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\PHYSICALDRIVE1'} "
        L"where AssocClass=Win32_DiskDriveToDiskPartition\", 48, ctx=NULL)",
        L"Next(NextPartition, -1, 1)",
        L"Get(\"DeviceID\", 0, type=NULL, flavor=NULL)",
        L"ExecQuery(\"WQL\", \"Associators of {Win32_DiskPartition.DeviceID='Disk #1, Partition #0'} "
        L"where AssocClass=Win32_LogicalDiskToPartition\", 48, ctx=NULL)",
        L"Next(NextLogicalDisk, -1, 1)",
        L"Get(\"DeviceID\", 0, type=NULL, flavor=NULL)",
        L"Next(NextLogicalDisk, -1, 1)",
        L"Next(NextPartition, -1, 1)",
        L"Next(NextDrive, -1, 1)",
    };
    const std::vector<std::wstring> actual = fake_wmi::transcript();
    // This must stop the test on a mismatch, because the loop below indexes the actual calls by
    // the expected count and would read past the end of a shorter transcript.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "call " << i;
    EXPECT_EQ(stored(), "E:");
}

// ---- what a pass finds -------------------------------------------------------------------------

struct FindCase {
    // Becomes the last part of the test's name, so it must be unique within its table and use only
    // characters GoogleTest accepts there. The same holds for the other case tables.
    const char* name;
    Layout layout;
    std::string drive; // stored after one pass of a fresh process
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ScannerTest already has.
class ScannerFinds : public ScannerTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(ScannerFinds, OnePassStoresTheLastLogicalDiskOfAMatchingDrive)
{
    startProcess(GetParam().layout);
    // Every layout in the table expects 0: finding no device, or meeting a property that cannot be
    // read, is not a failed pass.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(stored(), GetParam().drive);
}

// The table fixes three rules. The name is matched with its letter case, anywhere in the caption,
// even inside a word. A later find overwrites an earlier one, so E: on disk 1 and H: on disk 3
// leave "H:". A property that is missing or not a text skips only its own drive, partition or
// logical disk, and the scan goes on with the next.
const FindCase kFindCases[] = {
    {"NoDrives", {}, ""},
    {"NoMatchingCaption", {systemDisk(), drive(L"Generic Flash Disk USB Device", L"\\\\.\\PHYSICALDRIVE2", {partition(L"Disk #2, Partition #0", {L"G:"})})}, ""},
    {"NameInSmallLetters", {drive(L"ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:"})})}, ""},
    {"NameInCapitals", {drive(L"ARDENTO TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:"})})}, ""},
    {"NameAtTheEndAfterAVendor", {drive(L"USB Mass Storage Ardento", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:"})})}, "E:"},
    {"NameInsideAWord", {drive(L"XArdentoX", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:"})})}, "E:"},
    {"OnePartitionWithE", {systemDisk(), tamo(L"E:")}, "E:"},
    {"PartitionWithoutDriveLetter", {drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {})})}, ""},
    {"DeviceWithoutPartitions", {drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {})}, ""},
    {"TwoLettersOnOnePartitionLastWins", {drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:", L"F:"})})}, "F:"},
    {"TwoPartitionsLastWins", {drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {L"E:"}), partition(L"Disk #1, Partition #1", {L"F:"})})}, "F:"},
    {"TwoMatchingDrivesLastWins", {tamo(L"E:", 1), systemDisk(), tamo(L"H:", 3)}, "H:"},
    {"LaterNonMatchingDriveIsNotTaken", {tamo(L"E:", 1), systemDisk()}, "E:"},
    {"CaptionNotReadableSkipsOnlyThatDrive", {Drive{fake_wmi::missing(), text(L"\\\\.\\PHYSICALDRIVE2"), {partition(L"Disk #2, Partition #0", {L"G:"})}}, tamo(L"E:")}, "E:"},
    {"CaptionWithoutValueIsNoMatch", {Drive{fake_wmi::nullValue(), text(L"\\\\.\\PHYSICALDRIVE1"), {partition(L"Disk #1, Partition #0", {L"E:"})}}}, ""},
    {"CaptionNotATextIsNoMatch", {Drive{fake_wmi::number(), text(L"\\\\.\\PHYSICALDRIVE1"), {partition(L"Disk #1, Partition #0", {L"E:"})}}}, ""},
    {"DriveIdNotReadableSkipsOnlyThatDrive", {Drive{text(L"Ardento A"), fake_wmi::missing(), {}}, tamo(L"E:", 2)}, "E:"},
    {"DriveIdNotATextSkipsThatDrive", {Drive{text(L"Ardento A"), fake_wmi::nullValue(), {}}}, ""},
    {"DriveIdShorterThanTheDevicePrefix", {drive(L"Ardento TAMO", L"\\\\", {partition(L"Disk #1, Partition #0", {L"E:"})})}, ""},
    {"PartitionIdNotReadableSkipsOnlyThatPartition", {drive(L"Ardento TAMO", L"\\\\.\\PHYSICALDRIVE1", {Partition{fake_wmi::missing(), {LogicalDisk{text(L"X:")}}}, partition(L"Disk #1, Partition #1", {L"F:"})})}, "F:"},
    {"PartitionIdNotATextSkipsThatPartition", {drive(L"Ardento TAMO", L"\\\\.\\PHYSICALDRIVE1", {Partition{fake_wmi::number(), {LogicalDisk{text(L"X:")}}}})}, ""},
    {"LogicalDiskIdNotReadableIsPassedOver", {drive(L"Ardento TAMO", L"\\\\.\\PHYSICALDRIVE1", {Partition{text(L"Disk #1, Partition #0"), {LogicalDisk{text(L"E:")}, LogicalDisk{fake_wmi::missing()}}}})}, "E:"},
    {"LogicalDiskIdWithoutValueIsPassedOver", {drive(L"Ardento TAMO", L"\\\\.\\PHYSICALDRIVE1", {Partition{text(L"Disk #1, Partition #0"), {LogicalDisk{fake_wmi::nullValue()}, LogicalDisk{text(L"F:")}}}})}, "F:"},
    {"MountPointStyleId", {drive(L"Ardento TAMO", L"\\\\.\\sdb", {partition(L"sdb1", {L"/media/user/TAMO DISK/"})})}, "/media/user/TAMO DISK/"},
};

// The generator uses the case name instead of an index, giving names such as
// Layouts/ScannerFinds.OnePassStoresTheLastLogicalDiskOfAMatchingDrive/NoDrives.
INSTANTIATE_TEST_SUITE_P(Layouts, ScannerFinds, ::testing::ValuesIn(kFindCases),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// ---- passes one after another ------------------------------------------------------------------

struct Step {
    Layout layout;           // the machine during this pass
    // Ignored when failure is S_OK; the tables then put Call::Get here as a filler.
    Call failing;            // a call scripted to fail in this pass ...
    HRESULT failure;         // ... with this result (S_OK: none)
    int result;              // what the pass returns
    std::string drive;       // what is stored afterwards
};

// The steps run in one process, so each step's expected values depend on what the steps before it
// stored and on whether security was already set.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ScannerPasses : public ScannerTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ScannerPasses, EachPassLeavesTheStoredIdAsExpected)
{
    int step = 0;
    for (const Step& s : GetParam().steps) {
        // Only the machine changes between steps. Calling startProcess here would clear the stored
        // id and the security flag, which are what these cases follow from pass to pass.
        fake_wmi::setLayout(s.layout);
        // A failure scripted for one step must not reach the next:
        // SecurityRefusedInTheFirstPassIsRetried needs its second pass to succeed.
        fake_wmi::clearFailures();
        if (s.failure != S_OK)
            fake_wmi::failNth(s.failing, 0, s.failure);
        EXPECT_EQ(pass(), s.result) << "pass " << step;
        EXPECT_EQ(stored(), s.drive) << "pass " << step;
        ++step;
    }
}

// The device matches and has a partition, but no letter yet, so a pass succeeds and stores
// nothing.
const Layout kDeviceWithoutLetter = {drive(L"Ardento TAMO USB Device", L"\\\\.\\PHYSICALDRIVE1", {partition(L"Disk #1, Partition #0", {})})};

// The same E_FAIL from the security set-up has two outcomes. In a first pass it ends the pass with
// 1 and stores nothing; in a third pass, with security set by the first, it is ignored and "F:" is
// stored. RPC_E_TOO_LATE is accepted even in the first pass.
const SequenceCase kSequenceCases[] = {
    {"LetterAssignedInALaterPass",
     {{kDeviceWithoutLetter, Call::Get, S_OK, 0, ""}, {{tamo(L"E:")}, Call::Get, S_OK, 0, "E:"}}},
    {"PassFindingNothingKeepsTheEarlierFind",
     {{{tamo(L"E:")}, Call::Get, S_OK, 0, "E:"}, {{systemDisk()}, Call::Get, S_OK, 0, "E:"}}},
    {"ALaterFindReplacesTheEarlierOne",
     {{{tamo(L"E:")}, Call::Get, S_OK, 0, "E:"}, {{tamo(L"G:")}, Call::Get, S_OK, 0, "G:"}}},
    {"SecurityRefusedInTheFirstPassIsRetried",
     {{{tamo(L"E:")}, Call::CoInitializeSecurity, E_FAIL, 1, ""},
      {{tamo(L"E:")}, Call::Get, S_OK, 0, "E:"}}},
    // Something else in the process set the security first: COM says it is too late, which
    // means it is set, and the pass goes on.
    {"SecuritySetElsewhereBeforeTheFirstPassIsTakenAsSet",
     {{{tamo(L"E:")}, Call::CoInitializeSecurity, RPC_E_TOO_LATE, 0, "E:"}}},
    // The double refuses every set-up after the first that succeeded (RPC_E_TOO_LATE), as
    // COM does; any other refusal after that is tolerated as well.
    {"SecurityRefusedInLaterPassesIsTolerated",
     {{{systemDisk()}, Call::Get, S_OK, 0, ""},
      {{tamo(L"E:")}, Call::Get, S_OK, 0, "E:"},
      {{tamo(L"F:")}, Call::CoInitializeSecurity, E_FAIL, 0, "F:"}}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ScannerPasses, ::testing::ValuesIn(kSequenceCases),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, SecurityIsAskedForInEveryPassAndItsRefusalIsExpectedAfterTheFirst)
{
    startProcess({tamo(L"E:")});
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(pass(), 0);
    // The counts run on over all passes since startProcess, so 3 means one attempt per pass,
    // including the two that were refused.
    EXPECT_EQ(fake_wmi::calls(Call::CoInitializeSecurity), 3);
    EXPECT_EQ(fake_wmi::calls(Call::ConnectServer), 3) << "every pass connects anew";
    // The refusals in the second and third pass must not clear the flag, or a later refusal would
    // count as a failure again.
    EXPECT_TRUE(securityInitialized);
}

// ---- a call that fails -------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Call call;
    // Counted from the moment the failure is scripted, so calls made by the earlier pass do not
    // count.
    int nth;              // which call of that kind in the pass fails (0: the first)
    int result;           // what the pass returns
    std::string drive;    // stored afterwards; "Z:" is what an earlier pass stored
    // A query that fails is counted too: FirstPartitionQueryEndsThePass expects 1.
    int partitionQueries; // how many partition queries the pass ran
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ScannerFailures : public ScannerTest, public ::testing::WithParamInterface<FailureCase> {};

// Two matching devices, E: on the first and F: on the second; an earlier pass found Z:.
TEST_P(ScannerFailures, AFailedCallEndsOrNarrowsThePassAndReleasesEverything)
{
    const FailureCase& c = GetParam();
    // This earlier pass does two things: it stores "Z:", so that a pass that finds nothing can be
    // told from one that clears the id, and it gets security set. A refused security set-up would
    // be tolerated from here on, so that call is tested with first passes instead.
    startProcess({tamo(L"Z:", 7)});
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(stored(), "Z:");

    // The stored id shows how far the pass came: "Z:" if neither device was finished, "E:" if only
    // the first was, "F:" if the second was reached. The system disk between them makes the second
    // NextDrive call the one after the E: device.
    fake_wmi::setLayout({tamo(L"E:", 1), systemDisk(), tamo(L"F:", 2)});
    // The earlier pass has already run a partition query of its own, so only the difference
    // belongs to the pass under test.
    const int queriesBefore = fake_wmi::calls(Call::PartitionQuery);
    fake_wmi::failNth(c.call, c.nth, WBEM_E_FAILED);
    EXPECT_EQ(pass(), c.result);
    EXPECT_EQ(stored(), c.drive);
    EXPECT_EQ(fake_wmi::calls(Call::PartitionQuery) - queriesBefore, c.partitionQueries);
}

// Failures up to and including the drive query return 1; later ones return 0 and keep what was
// found. A failed partition or logical-disk query ends the whole pass, while a failed Next ends
// only its own loop: with NextPartition failing on the first device, the second is still queried
// and "F:" is stored. The 4 in the last case skips four earlier string allocations, so adding or
// removing one before the first partition query shifts it.
const FailureCase kFailureCases[] = {
    {"CoInitializeEx", Call::CoInitializeEx, 0, 1, "Z:", 0},
    {"CoCreateInstance", Call::CoCreateInstance, 0, 1, "Z:", 0},
    {"ConnectServer", Call::ConnectServer, 0, 1, "Z:", 0},
    {"NamespaceStringNotAllocated", Call::SysAllocString, 0, 1, "Z:", 0},
    {"DriveQuery", Call::DriveQuery, 0, 1, "Z:", 0},
    {"FirstNextDrive", Call::NextDrive, 0, 0, "Z:", 0},
    {"SecondNextDrive", Call::NextDrive, 1, 0, "E:", 1},
    {"FirstPartitionQueryEndsThePass", Call::PartitionQuery, 0, 0, "Z:", 1},
    {"SecondPartitionQueryKeepsTheFirstFind", Call::PartitionQuery, 1, 0, "E:", 2},
    {"FirstLogicalDiskQueryEndsThePass", Call::LogicalDiskQuery, 0, 0, "Z:", 1},
    {"SecondLogicalDiskQueryKeepsTheFirstFind", Call::LogicalDiskQuery, 1, 0, "E:", 2},
    {"NextPartitionEndsOnlyThatDrive", Call::NextPartition, 0, 0, "F:", 2},
    {"NextLogicalDiskEndsOnlyThatPartition", Call::NextLogicalDisk, 0, 0, "F:", 2},
    {"CaptionReadSkipsOnlyThatDrive", Call::Get, 0, 0, "F:", 1},
    {"PartitionQueryStringNotAllocated", Call::SysAllocString, 4, 0, "Z:", 0},
};

INSTANTIATE_TEST_SUITE_P(Calls, ScannerFailures, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, AnyFailureBeforeTheDrivesAreListedInTheFirstPassStoresNothing)
{
    // The first pass of the process, where the security set-up is not yet excused.
    for (Call call : {Call::CoInitializeEx, Call::CoInitializeSecurity, Call::CoCreateInstance,
                      Call::ConnectServer, Call::DriveQuery}) {
        SCOPED_TRACE(fake_wmi::callName(call));
        // Each round needs a new process. With security still set from the round before, a refused
        // CoInitializeSecurity would be tolerated and the pass would return 0 instead of 1.
        startProcess({tamo(L"E:")});
        fake_wmi::failNth(call, 0, E_FAIL);
        EXPECT_EQ(pass(), 1);
        EXPECT_EQ(stored(), "");
        // Security is set up right after COM is initialised, so the flag stays false only if one
        // of those two calls fails. The three later calls fail with security already set, and the
        // flag must keep that.
        EXPECT_EQ(securityInitialized, call != Call::CoInitializeEx && call != Call::CoInitializeSecurity);
    }
}

} // namespace
