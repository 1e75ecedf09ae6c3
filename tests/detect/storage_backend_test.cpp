// The Linux storage backend against sysfs-shaped fixture trees and mount tables: the disk
// drives, partitions and logical disks it reports through the WMI interfaces, and its
// mount-table parsing.
#include "drive_mounts.h"
#include "linux_wmi.h"
#include "disk_cache.h"
#include "mount_table.h"
#include "mount_table_watch.h"
#include "sysfs_disks.h"

#include "detect/Drive_Detector.h"
#include "detect/Volume_Identity.h"

#include "test_status.h"

#include <gtest/gtest.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tamo::storage::MountEntry;

// ---- fixture trees --------------------------------------------------------------------------

struct PartLayout {
    std::string name;
    std::string number; // content of "partition"
    std::string dev;    // content of "dev"
};

struct DiskLayout {
    DiskLayout(std::string name_, bool deviceLink_, std::string vendor_, std::string model_,
               std::string dev_, std::string size_, std::vector<PartLayout> parts_,
               std::string bus_ = "", std::string type_ = "", std::string driver_ = "",
               std::string diskseq_ = "", std::string usbDriver_ = "")
        : name(std::move(name_)), deviceLink(deviceLink_), vendor(std::move(vendor_)),
          model(std::move(model_)), dev(std::move(dev_)), size(std::move(size_)),
          parts(std::move(parts_)), bus(std::move(bus_)), type(std::move(type_)),
          driver(std::move(driver_)), diskseq(std::move(diskseq_)), usbDriver(std::move(usbDriver_))
    {
    }
    std::string name;
    bool deviceLink = true;
    std::string vendor; // written as sysfs does: padded, with a newline
    std::string model;
    std::string dev;
    std::string size = "31457280";
    std::vector<PartLayout> parts;
    std::string bus;  // the device's subsystem ("scsi", "virtio", ...); none when empty
    std::string type; // content of the device's "type" (SCSI peripheral type, MMC card kind)
    std::string driver; // the kernel driver that took the device ("sd", "sr"); no link when empty
    std::string diskseq; // content of "diskseq"; none when empty (kernels before 5.15)
    // The driver of the USB interface whose SCSI host the unit hangs under ("usb-storage",
    // "uas", as the kernel lays out .../usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0); the
    // unit hangs on no USB link when empty.
    std::string usbDriver;
};

// A temporary sysfs root: block/<disk> with dev, size, partitions and a "device" symlink
// into devices/, where vendor and model live, as on a real system. It lives under `base`
// (the temporary folder unless a test needs another filesystem).
class SysfsTree {
public:
    explicit SysfsTree(const std::vector<DiskLayout>& disks, const std::string& mountinfo,
                       const fs::path& base = fs::temp_directory_path())
    {
        std::string pattern = (base / "tamo-sysfs-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "block");
        for (const DiskLayout& d : disks)
            addDisk(d, root_ / "block" / d.name);
        write(root_ / "mountinfo", mountinfo);
    }
    ~SysfsTree()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    std::string sysfs() const { return root_.string(); }
    std::string mountinfo() const { return (root_ / "mountinfo").string(); }
    fs::path block(const std::string& name) const { return root_ / "block" / name; }
    void setMounts(const std::string& mountinfo) const { write(root_ / "mountinfo", mountinfo); }

    // Unplugs the disk of the same name and plugs in `d` in its place, as the kernel does:
    // the new /sys/block entry is made while the old one still exists, so it never has the
    // old one's inode (sysfs never gives a removed entry's inode to a new one).
    void replug(const DiskLayout& d)
    {
        const fs::path staged = root_ / "block" / (".new-" + d.name);
        addDisk(d, staged);
        fs::remove_all(block(d.name));
        fs::rename(staged, block(d.name));
    }

    static void write(const fs::path& file, const std::string& text)
    {
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    void addDisk(const DiskLayout& d, const fs::path& disk)
    {
        fs::create_directories(disk);
        write(disk / "dev", d.dev + "\n");
        write(disk / "size", d.size + "\n");
        if (!d.diskseq.empty())
            write(disk / "diskseq", d.diskseq + "\n");
        if (d.deviceLink) {
            const std::string h = std::to_string(host_++);
            fs::path device = root_ / "devices" / ("host" + h);
            if (!d.usbDriver.empty()) {
                const fs::path usbInterface = root_ / "devices" / "usb1" / ("1-" + h) / ("1-" + h + ":1.0");
                fs::create_directories(usbInterface);
                fs::create_symlink(fs::relative(root_ / "bus" / "usb", usbInterface), usbInterface / "subsystem");
                fs::create_symlink(fs::relative(root_ / "bus" / "usb" / "drivers" / d.usbDriver, usbInterface),
                                   usbInterface / "driver");
                device = usbInterface / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0");
            }
            fs::create_directories(device);
            if (!d.vendor.empty())
                write(device / "vendor", d.vendor + "\n");
            write(device / "model", d.model + "\n");
            if (!d.bus.empty())
                fs::create_symlink(fs::relative(root_ / "bus" / d.bus, device), device / "subsystem");
            if (!d.type.empty())
                write(device / "type", d.type + "\n");
            if (!d.driver.empty())
                fs::create_symlink(fs::relative(root_ / "bus" / d.bus / "drivers" / d.driver, device),
                                   device / "driver");
            fs::create_directory_symlink(fs::relative(device, root_ / "block" / d.name), disk / "device");
        }
        for (const PartLayout& p : d.parts) {
            fs::create_directories(disk / p.name);
            write(disk / p.name / "partition", p.number + "\n");
            write(disk / p.name / "dev", p.dev + "\n");
        }
        fs::create_directories(disk / "queue"); // sysfs has other folders beside partitions
        write(disk / "queue" / "rotational", "0\n");
    }

    fs::path root_;
    int host_ = 0;
};

// ---- asking the backend through WMI ----------------------------------------------------------

class Wmi {
public:
    Wmi(const std::string& sysfs, const std::string& mountinfo,
        tamo::storage::VolumeMounter* mounter = nullptr)
        : locator_(tamo::storage::createLocator(sysfs, mountinfo, mounter))
    {
        BSTR ns = SysAllocString(L"root\\CIMV2");
        connected_ = locator_->ConnectServer(ns, NULL, NULL, NULL, WBEM_FLAG_CONNECT_USE_MAX_WAIT,
                                             NULL, NULL, &services_);
        SysFreeString(ns);
    }
    ~Wmi()
    {
        if (services_ != NULL)
            services_->Release();
        locator_->Release();
    }
    Wmi(const Wmi&) = delete;
    Wmi& operator=(const Wmi&) = delete;

    HRESULT connected() const { return connected_; }

    // Runs a query; each row is the object's properties "Name=value" joined by "|".
    HRESULT query(const std::wstring& text, std::vector<std::string>& rows,
                  const std::wstring& language = L"WQL")
    {
        rows.clear();
        BSTR lang = SysAllocString(language.c_str());
        BSTR q = SysAllocString(text.c_str());
        IEnumWbemClassObject* objects = NULL;
        HRESULT hr = services_->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                          NULL, &objects);
        SysFreeString(q);
        SysFreeString(lang);
        if (FAILED(hr))
            return hr;
        for (;;) {
            IWbemClassObject* object = NULL;
            ULONG returned = 0;
            if (objects->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR)
                break;
            std::string row;
            for (const wchar_t* name : {L"Caption", L"DeviceID"}) {
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(object->Get(name, 0, &v, NULL, NULL)) && v.vt == VT_BSTR) {
                    if (!row.empty())
                        row += "|";
                    row += std::string(name, name + std::wcslen(name)) + "=" + narrow(v.bstrVal);
                }
                VariantClear(&v);
            }
            rows.push_back(row);
            object->Release();
        }
        objects->Release();
        return hr;
    }

    std::vector<std::string> drives()
    {
        std::vector<std::string> rows;
        EXPECT_EQ(query(L"SELECT * FROM Win32_DiskDrive", rows), WBEM_S_NO_ERROR);
        return rows;
    }
    std::vector<std::string> partitions(const std::wstring& driveId)
    {
        std::vector<std::string> rows;
        EXPECT_EQ(query(L"Associators of {Win32_DiskDrive.DeviceID='" + driveId +
                            L"'} where AssocClass=Win32_DiskDriveToDiskPartition", rows),
                  WBEM_S_NO_ERROR);
        return rows;
    }
    // The DeviceID of the partition's logical disk as the scanner receives it.
    std::wstring logicalDiskId(const std::wstring& partitionId)
    {
        std::wstring id;
        BSTR lang = SysAllocString(L"WQL");
        BSTR q = SysAllocString((L"Associators of {Win32_DiskPartition.DeviceID='" + partitionId +
                                 L"'} where AssocClass=Win32_LogicalDiskToPartition").c_str());
        IEnumWbemClassObject* objects = NULL;
        if (SUCCEEDED(services_->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY, NULL, &objects))) {
            IWbemClassObject* object = NULL;
            ULONG returned = 0;
            if (objects->Next(WBEM_INFINITE, 1, &object, &returned) == WBEM_S_NO_ERROR) {
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(object->Get(L"DeviceID", 0, &v, NULL, NULL)) && v.vt == VT_BSTR)
                    id = v.bstrVal;
                VariantClear(&v);
                object->Release();
            }
            objects->Release();
        }
        SysFreeString(q);
        SysFreeString(lang);
        return id;
    }
    std::vector<std::string> logicalDisks(const std::wstring& partitionId)
    {
        std::vector<std::string> rows;
        EXPECT_EQ(query(L"Associators of {Win32_DiskPartition.DeviceID='" + partitionId +
                            L"'} where AssocClass=Win32_LogicalDiskToPartition", rows),
                  WBEM_S_NO_ERROR);
        return rows;
    }

private:
    static std::string narrow(const wchar_t* w)
    {
        std::string out;
        for (; w != NULL && *w; ++w) {
            char32_t c = static_cast<char32_t>(*w);
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    IWbemLocator* locator_;
    IWbemServices* services_ = NULL;
    HRESULT connected_;
};

typedef std::vector<std::string> Rows;

// A machine with a SATA system disk and the device on USB.
const DiskLayout kSystemDisk = {"sda", true, "ATA     ", "Samsung SSD 870 EVO 1TB ", "8:0", "1953525168",
                              {{"sda1", "1", "8:1"}, {"sda2", "2", "8:2"}}};
const DiskLayout kDevice = {"sdb", true, "Ardento ", "TAMO            ", "8:16", "31457280",
                          {{"sdb10", "10", "8:26"}, {"sdb2", "2", "8:18"}, {"sdb1", "1", "8:17"}},
                          "scsi", "0", "sd", "", "usb-storage"};
const std::string kSystemMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n"
    "24 22 8:2 / /home rw,relatime shared:3 - ext4 /dev/sda2 rw\n";

// ---- the three queries -------------------------------------------------------------------------

TEST(StorageBackend, UsbDiskWithPartitions)
{
    SysfsTree tree({kSystemDisk, kDevice},
                   kSystemMounts + "90 22 8:17 / /media/user/TAMO rw,nosuid shared:40 - vfat /dev/sdb1 rw\n");
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    ASSERT_EQ(wmi.connected(), WBEM_S_NO_ERROR);

    EXPECT_EQ(wmi.drives(), (Rows{"Caption=ATA Samsung SSD 870 EVO 1TB|DeviceID=\\\\.\\sda",
                                  "Caption=Ardento TAMO USB Device|DeviceID=\\\\.\\sdb"}));
    EXPECT_EQ(wmi.partitions(L"\\\\.\\sdb"), (Rows{"DeviceID=sdb1", "DeviceID=sdb2", "DeviceID=sdb10"}))
        << "partitions come in partition-number order";
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/user/TAMO/"}));
    EXPECT_EQ(wmi.logicalDisks(L"sdb2"), Rows{}) << "a partition that is not mounted has no logical disk";
    EXPECT_EQ(wmi.logicalDisks(L"sda1"), (Rows{"DeviceID=/"})) << "the root mount keeps a single slash";
    EXPECT_EQ(wmi.partitions(L"\\\\.\\sdz"), Rows{}) << "a drive that is gone has no partitions";
    EXPECT_EQ(wmi.partitions(L"sdb"), Rows{}) << "the drive is named by its device path";
}

struct MountCase {
    const char* name;
    std::string mountinfo;  // lines added to the system's own
    Rows logicalDisks;      // of the device's first partition, sdb1 (8:17)
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class StorageMounts : public ::testing::TestWithParam<MountCase> {};

TEST_P(StorageMounts, LogicalDisksOfAPartitionComeFromTheMountTable)
{
    SysfsTree tree({kSystemDisk, kDevice}, kSystemMounts + GetParam().mountinfo);
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), GetParam().logicalDisks);
}

const MountCase kMountCases[] = {
    {"NotMounted", "", {}},
    // A volume has one drive, as on Windows: its first writable mount.
    {"MountedTwiceTheFirstMountIsTheDrive",
     "90 22 8:17 / /media/user/TAMO rw - vfat /dev/sdb1 rw\n"
     "91 22 8:17 / /mnt/tamo rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/user/TAMO/"}},
    {"ReadOnlyViewFirstTheWritableMountIsTheDrive",
     "90 22 8:17 / /media/user/TAMO ro,relatime - vfat /dev/sdb1 rw\n"
     "91 22 8:17 / /mnt/tamo rw,relatime - vfat /dev/sdb1 rw\n",
     {"DeviceID=/mnt/tamo/"}},
    {"ReadOnlyFilesystemFirstTheWritableMountIsTheDrive",
     "90 22 8:17 / /media/ro rw,relatime shared:5 - ext4 /dev/sdb1 ro,errors=remount-ro\n"
     "91 22 8:17 / /media/rw rw,relatime shared:6 - ext4 /dev/sdb1 rw,errors=remount-ro\n",
     {"DeviceID=/media/rw/"}},
    {"OnlyReadOnlyMountsTheFirstIsTheDrive",
     "90 22 8:17 / /media/a ro - vfat /dev/sdb1 rw\n"
     "91 22 8:17 / /media/b rw - vfat /dev/sdb1 ro\n",
     {"DeviceID=/media/a/"}},
    {"OptionNamesThatOnlyStartWithRoAreWritable",
     "90 22 8:17 / /media/a rw,rootcontext=x - vfat /dev/sdb1 rw,errors=remount-ro\n",
     {"DeviceID=/media/a/"}},
    {"SpaceInMountPoint", "90 22 8:17 / /media/user/TAMO\\040DISK rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/user/TAMO DISK/"}},
    {"TabNewlineBackslashInMountPoint", "90 22 8:17 / /mnt/a\\011b\\012c\\134d rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/mnt/a\tb\nc\\d/"}},
    {"NonAsciiMountPoint", "90 22 8:17 / /media/J\xc3\xbcrgen/TAMO rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/J\xc3\xbcrgen/TAMO/"}},
    {"MatchedByDeviceNumberNotByName", "90 22 8:17 / /media/tamo rw - vfat /dev/disk/by-label/TAMO rw\n"
                                       "91 22 8:18 / /media/other rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/tamo/"}},
    {"OptionalFieldsOfAnyNumber", "90 22 8:17 / /media/tamo rw shared:7 master:3 propagate_from:2 unbindable - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/tamo/"}},
    {"BindMountOfAFolderIsNotTheVolume", "90 22 8:17 / /media/tamo rw - vfat /dev/sdb1 rw\n"
                                         "91 22 8:17 /firmware /srv/fw rw - vfat /dev/sdb1 rw\n",
     {"DeviceID=/media/tamo/"}},
    {"MalformedLinesAreSkipped",
     "garbage\n"
     "90 22 8:17\n"
     "91 22 8-17 / /media/bad1 rw - vfat /dev/sdb1 rw\n"
     "92 22 8:x / /media/bad2 rw - vfat /dev/sdb1 rw\n"
     "x 22 8:17 / /media/bad3 rw - vfat /dev/sdb1 rw\n"
     "93 22 8:17 / relative/path rw - vfat /dev/sdb1 rw\n"
     "94 22 :17 / /media/bad4 rw - vfat /dev/sdb1 rw\n"
     "\n"
     "95 22 8:17 / /media/good rw - vfat /dev/sdb1 rw",  // last line without a newline
     {"DeviceID=/media/good/"}},
    {"TrailingBackslashIsKept", "90 22 8:17 / /media/a\\ rw - vfat /dev/sdb1 rw\n", {"DeviceID=/media/a\\/"}},
    {"IncompleteEscapeIsKept", "90 22 8:17 / /media/a\\04 rw - vfat /dev/sdb1 rw\n", {"DeviceID=/media/a\\04/"}},
    // A mount out of sight is no drive: a file written at its folder lands on the
    // filesystem on top (a second stick, a tmpfs, an automounter's mount).
    {"StackedMountAtTheSameFolderHidesIt",
     "90 22 8:17 / /media/tamo rw - ext4 /dev/sdb1 rw\n"
     "91 90 0:50 / /media/tamo rw - tmpfs tmpfs rw\n",
     {}},
    {"MountAtAFolderAboveHidesIt",
     "90 22 8:17 / /media/tamo/TAMO rw - ext4 /dev/sdb1 rw\n"
     "91 22 0:50 / /media rw - tmpfs tmpfs rw\n",
     {}},
    {"HiddenMountGivesWayToAVisibleOneOfTheSameVolume",
     "90 22 8:17 / /media/a rw - ext4 /dev/sdb1 rw\n"
     "91 90 0:50 / /media/a rw - tmpfs tmpfs rw\n"
     "92 22 8:17 / /mnt/b ro - ext4 /dev/sdb1 rw\n",
     {"DeviceID=/mnt/b/"}},
    {"MountedAgainOnTopOfWhatCoveredIt",
     "90 22 8:17 / /media/tamo/TAMO rw - ext4 /dev/sdb1 rw\n"
     "91 22 0:50 / /media/tamo rw - tmpfs tmpfs rw\n"
     "92 91 8:17 / /media/tamo/TAMO rw - ext4 /dev/sdb1 rw\n",
     {"DeviceID=/media/tamo/TAMO/"}},
    {"LaterMountsBelowItOrBesideItHideNothing",
     "90 22 8:17 / /media/tamo rw - ext4 /dev/sdb1 rw\n"
     "91 90 0:50 / /media/tamo/sub rw - tmpfs tmpfs rw\n"
     "92 22 0:51 / /media/ta rw - tmpfs tmpfs rw\n"
     "93 22 0:52 / /media/tamo2 rw - tmpfs tmpfs rw\n",
     {"DeviceID=/media/tamo/"}},
    // At boot /proc, /sys and /dev are mounted before the root is put over them, yet on it:
    // a later mount that a line is mounted on hides nothing of it.
    {"MountListedBeforeTheMountItIsOnIsInSight",
     "89 95 8:17 / /media/tamo rw - ext4 /dev/sdb1 rw\n"
     "95 1 8:3 / /media rw - ext4 /dev/sda3 rw\n",
     {"DeviceID=/media/tamo/"}},
    {"MountAtTheSameFolderInEscapedFormHidesIt",
     "90 22 8:17 / /media/TAMO\\040DISK rw - ext4 /dev/sdb1 rw\n"
     "91 90 0:50 / /media/TAMO\\040DISK rw - tmpfs tmpfs rw\n",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Mounts, StorageMounts, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// The copy writes only onto the filesystem the scan found behind a drive id: the backend
// keeps, for each mount folder it hands out, the partition's device number and the mount's
// id, which is what the folder's st_dev and statx mount id are as long as nothing else is
// mounted there.
TEST(StorageBackend, HandedOutMountFolderIsRememberedWithItsFilesystem)
{
    SysfsTree tree({kSystemDisk, kDevice}, kSystemMounts +
                   "90 22 8:17 / /media/user/REMEMBERED rw - vfat /dev/sdb1 rw\n"
                   "91 22 8:17 / /media/user/SECOND rw - vfat /dev/sdb1 rw\n"
                   "92 24 8:18 / /home/hidden rw - vfat /dev/sdb2 rw\n"
                   "93 92 0:50 / /home/hidden rw - tmpfs tmpfs rw\n");
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    ASSERT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/user/REMEMBERED/"}));
    ASSERT_EQ(wmi.logicalDisks(L"sdb2"), Rows{});
    tamo::storage::DriveMount found;
    ASSERT_EQ(tamo::storage::findDriveMount("/media/user/REMEMBERED", found),
              tamo::storage::DriveMountLookup::found);
    EXPECT_EQ(found.major, 8u);
    EXPECT_EQ(found.minor, 17u);
    EXPECT_EQ(found.mountId, 90u);
    for (const char* never : {"/media/user/SECOND", "/home/hidden", "/media/user/REMEMBERED/", "/media/user"})
        EXPECT_EQ(tamo::storage::findDriveMount(never, found), tamo::storage::DriveMountLookup::notHandedOut)
            << never;
}

// The copy opens "<drive id><file>" through wxString::fn_str(), the GUI library's file-name
// conversion; under GTK that is UTF-8 keeping undecodable bytes as private-use characters.
// Whatever bytes the mount point has, the drive id must name it again through that
// conversion, or the firmware can never be written there.
TEST(StorageBackend, MountPointBytesComeBackThroughTheFileNameConversion)
{
    wxMBConvUTF8 gtkFileNames(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    wxMBConv* const saved = wxConvFileName;
    wxConvFileName = &gtkFileNames;
    struct { const char* name; std::string inTable; std::string mountPoint; } cases[] = {
        {"stray byte", "/media/TAMO\377", "/media/TAMO\377"},
        {"Latin-1 name, escaped space", "/media/J\374rgen\\040TAMO", "/media/J\374rgen TAMO"},
        {"raw Latin-1 byte", "/media/J\xfcrgen", "/media/J\xfcrgen"},
        {"UTF-8", "/media/Zo\xc3\xab", "/media/Zo\xc3\xab"},
        {"truncated UTF-8", "/media/Zo\xc3", "/media/Zo\xc3"},
        {"encoded surrogate", "/media/\xed\xa0\x80x", "/media/\xed\xa0\x80x"},
        // A stray 0xFE before six continuation bytes: the library decodes the seven as one
        // character beyond Unicode, and cannot encode that again.
        {"lead byte 0xFE", "/media/\xfe\x8e\x8e\x8e\x8e\x8e\x8e", "/media/\xfe\x8e\x8e\x8e\x8e\x8e\x8e"},
        {"backslash", "/media/a\\134377", "/media/a\\377"},
    };
    for (const auto& c : cases) {
        SysfsTree tree({kSystemDisk, kDevice}, kSystemMounts + "90 22 8:17 / " + c.inTable + " rw - ext4 /dev/sdb1 rw\n");
        Wmi wmi(tree.sysfs(), tree.mountinfo());
        const std::wstring id = wmi.logicalDiskId(L"sdb1");
        const wxCharBuffer path = wxString(id).fn_str();
        EXPECT_EQ(std::string(path.data(), path.length()), c.mountPoint + "/")
            << c.name;
    }
    wxConvFileName = saved;
}

struct DiskCase {
    const char* name;
    std::vector<DiskLayout> disks;
    std::string mountinfo;
    Rows drives;
    std::wstring drive;   // whose partitions are listed
    Rows partitions;
    std::wstring partition; // whose logical disks are listed
    Rows logicalDisks;
};

// Test names, not raw bytes, when the case is printed.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class StorageDisks : public ::testing::TestWithParam<DiskCase> {};

TEST_P(StorageDisks, DrivesAndPartitionsComeFromSysfs)
{
    const DiskCase& c = GetParam();
    SysfsTree tree(c.disks, c.mountinfo);
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    EXPECT_EQ(wmi.drives(), c.drives);
    EXPECT_EQ(wmi.partitions(c.drive), c.partitions);
    EXPECT_EQ(wmi.logicalDisks(c.partition), c.logicalDisks);
}

const DiskCase kDiskCases[] = {
    {"WholeDiskFilesystemIsItsOwnPartition",
     {{"sdc", true, "Ardento", "TAMO", "8:32", "2048", {}}},
     "90 1 8:32 / /media/stick rw - vfat /dev/sdc rw\n",
     {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdc"}, L"\\\\.\\sdc", {"DeviceID=sdc"}, L"sdc",
     {"DeviceID=/media/stick/"}},
    {"ReaderWithoutMediumHasNoPartition",
     {{"sdc", true, "Generic", "SD Card Reader", "8:32", "0", {}}}, "",
     {"Caption=Generic SD Card Reader|DeviceID=\\\\.\\sdc"}, L"\\\\.\\sdc", {}, L"sdc", {}},
    {"VirtualBlockDevicesAreNoDrives",
     {{"loop0", false, "", "", "7:0", "2048", {{"loop0p1", "1", "259:0"}}},
      {"dm-0", false, "", "", "254:0", "2048", {}},
      {"sdb", true, "Ardento", "TAMO", "8:16", "2048", {{"sdb1", "1", "8:17"}}}},
     "90 1 7:0 / /media/loop rw - ext4 /dev/loop0 rw\n",
     {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdb"}, L"\\\\.\\loop0", {}, L"loop0", {}},
    {"NvmeNamesAndModelWithoutVendor",
     {{"nvme0n1", true, "", "WDC PC SN730 SDBQNTY-512G-1001          ", "259:0", "1000215216",
       {{"nvme0n1p1", "1", "259:1"}, {"nvme0n1p2", "2", "259:2"}}}},
     "90 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n",
     {"Caption=WDC PC SN730 SDBQNTY-512G-1001|DeviceID=\\\\.\\nvme0n1"}, L"\\\\.\\nvme0n1",
     {"DeviceID=nvme0n1p1", "DeviceID=nvme0n1p2"}, L"nvme0n1p2", {"DeviceID=/"}},
    {"CaptionsKeepTheirLetterCase",
     {{"sdb", true, "ardento ", "tamo ", "8:16", "2048", {}}, {"sdc", true, "USB", "Ardento", "8:32", "2048", {}}},
     "", {"Caption=ardento tamo|DeviceID=\\\\.\\sdb", "Caption=USB Ardento|DeviceID=\\\\.\\sdc"},
     L"\\\\.\\sdb", {"DeviceID=sdb"}, L"sdb", {}},
    {"NoBlockDevicesAtAll", {}, "", {}, L"\\\\.\\sda", {}, L"sda1", {}},
    // A USB gadget with a disk and an optical unit (its driver CD) under the same name:
    // only the disk is a disk drive, whatever the units are called.
    {"OpticalUnitOfTheSameDeviceIsNoDiskDrive",
     {{"sdb", true, "Ardento", "TAMO", "8:16", "2048", {{"sdb1", "1", "8:17"}}, "scsi", "0"},
      {"sr0", true, "Ardento", "TAMO CD", "11:0", "2048", {}, "scsi", "5"},
      {"sdc", true, "Ardento", "TAMO", "8:32", "2048", {}, "scsi", "5"}},
     "90 1 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n",
     {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdb"}, L"\\\\.\\sr0", {}, L"sr0", {}},
    {"ScsiUnitsOtherThanDirectAccessAreNoDiskDrives",
     {{"sda", true, "HP", "Tape", "9:0", "2048", {}, "scsi", "1"},
      {"sdb", true, "Ardento", "TAMO", "8:16", "2048", {}, "scsi", ""},
      {"sdc", true, "Ardento", "TAMO", "8:32", "2048", {}, "scsi", " 0 "}},
     "", {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdc"}, L"\\\\.\\sdc", {"DeviceID=sdc"}, L"sdc", {}},
    {"DisksOnOtherBusesAreDiskDrives",
     {{"mmcblk0", true, "", "SD32G", "179:0", "2048", {{"mmcblk0p1", "1", "179:1"}}, "mmc", "SD"},
      {"vda", true, "", "", "254:0", "2048", {}, "virtio", ""},
      {"nvme0n1", true, "", "Ardento NVMe", "259:0", "2048", {}, "nvme", ""}},
     "", {"Caption=SD32G|DeviceID=\\\\.\\mmcblk0", "Caption=Ardento NVMe|DeviceID=\\\\.\\nvme0n1", "Caption=|DeviceID=\\\\.\\vda"},
     L"\\\\.\\mmcblk0", {"DeviceID=mmcblk0p1"}, L"mmcblk0p1", {}},
    // On the SCSI bus a disk is what the disk driver (sd) took: besides direct-access
    // units also reduced-block-commands (14, as some cheap USB sticks report themselves),
    // optical-memory (7) and zoned (20) units; what the CD driver (sr) took never.
    {"UnitsTheDiskDriverTookAreDiskDrives",
     {{"sdb", true, "Ardento", "TAMO RBC", "8:16", "2048", {{"sdb1", "1", "8:17"}}, "scsi", "14", "sd"},
      {"sdc", true, "Fujitsu", "MO", "8:32", "2048", {}, "scsi", "7", "sd"},
      {"sdd", true, "Ardento", "TAMO", "8:48", "2048", {}, "scsi", "0", "sr"},
      {"sr0", true, "Ardento", "TAMO CD", "11:0", "2048", {}, "scsi", "5", "sr"}},
     "90 1 8:17 / /media/tamo rw - vfat /dev/sdb1 rw\n",
     {"Caption=Ardento TAMO RBC|DeviceID=\\\\.\\sdb", "Caption=Fujitsu MO|DeviceID=\\\\.\\sdc"},
     L"\\\\.\\sdb", {"DeviceID=sdb1"}, L"sdb1", {"DeviceID=/media/tamo/"}},
    {"WithoutADriverLinkTheDiskDriversTypesCount",
     {{"sdb", true, "Ardento", "TAMO", "8:16", "2048", {}, "scsi", "14"},
      {"sdc", true, "Zoned", "HDD", "8:32", "2048", {}, "scsi", "20"},
      {"sdd", true, "Fujitsu", "MO", "8:48", "2048", {}, "scsi", "7"},
      {"sde", true, "Ardento", "TAMO CD", "8:64", "2048", {}, "scsi", "5"}},
     "", {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdb", "Caption=Zoned HDD|DeviceID=\\\\.\\sdc",
          "Caption=Fujitsu MO|DeviceID=\\\\.\\sdd"},
     L"\\\\.\\sdb", {"DeviceID=sdb"}, L"sdb", {}},
    // A partition is looked up through the disks whose names begin its own: "sda" begins
    // "sdab1" too, but only sdab holds it.
    {"DiskNameThatBeginsAnother",
     {{"sda", true, "ATA", "Disk", "8:0", "2048", {{"sda1", "1", "8:1"}}},
      {"sdab", true, "Ardento", "TAMO", "65:160", "2048", {{"sdab1", "1", "65:161"}}}},
     "90 1 8:1 / / rw - ext4 /dev/sda1 rw\n91 90 65:161 / /media/ab rw - vfat /dev/sdab1 rw\n",
     {"Caption=ATA Disk|DeviceID=\\\\.\\sda", "Caption=Ardento TAMO|DeviceID=\\\\.\\sdab"},
     L"\\\\.\\sdab", {"DeviceID=sdab1"}, L"sdab1", {"DeviceID=/media/ab/"}},
    // Ids that are paths, not names, name nothing (and read nothing outside block/).
    {"IdsThatArePathsNameNothing",
     {{"sdb", true, "Ardento", "TAMO", "8:16", "2048", {{"sdb1", "1", "8:17"}}}},
     "90 1 8:17 / /media/tamo rw - vfat /dev/sdb1 rw\n",
     {"Caption=Ardento TAMO|DeviceID=\\\\.\\sdb"}, L"\\\\.\\sdb/../sdb", {}, L"sdb/sdb1", {}},
};

INSTANTIATE_TEST_SUITE_P(Disks, StorageDisks, ::testing::ValuesIn(kDiskCases),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

// A disk drive's caption is what Windows' Win32_DiskDrive shows for the same unit: its
// INQUIRY vendor and product, trimmed and joined by a blank, and after them what Windows'
// driver for the unit's link adds.
TEST(StorageBackend, CaptionIsWhatWindowsShowsForTheUnit)
{
    // A SCSI disk unit as sd takes it, hung under a USB interface of `usbDriver` ("" none).
    const auto unit = [](std::string vendor, std::string model, std::string usbDriver) {
        return DiskLayout("sdb", true, std::move(vendor), std::move(model), "8:16", "2048", {}, "scsi", "0", "sd", "",
                          std::move(usbDriver));
    };
    struct {
        const char* name;
        DiskLayout disk;
        std::string caption;
    } cases[] = {
        {"a USB stick (bulk-only mass storage)", unit("Ardento ", "TAMO            ", "usb-storage"),
         "Ardento TAMO USB Device"},
        {"a card reader of a blank vendor", unit("        ", "SD/MMC          ", "usb-storage"), "SD/MMC USB Device"},
        {"a stick with neither vendor nor product", unit("        ", "                ", "usb-storage"), "USB Device"},
        {"a USB disk on the USB Attached SCSI protocol", unit("Ardento ", "TAMO SSD        ", "uas"),
         "Ardento TAMO SSD SCSI Disk Device"},
        {"a USB interface of another driver", unit("Ardento ", "TAMO            ", "usbfs"), "Ardento TAMO"},
        {"a SATA disk", unit("ATA     ", "Disk", ""), "ATA Disk"},
        {"an MMC card under a USB interface",
         {"mmcblk0", true, "", "SD32G", "179:0", "2048", {}, "mmc", "", "", "", "usb-storage"}, "SD32G"},
    };
    for (const auto& c : cases) {
        SysfsTree tree({c.disk}, "");
        Wmi wmi(tree.sysfs(), tree.mountinfo());
        EXPECT_EQ(wmi.drives(), (Rows{"Caption=" + c.caption + "|DeviceID=\\\\.\\" + c.disk.name})) << c.name;
    }
}

TEST(StorageBackend, ReadsTheTablesAgainForEveryQuery)
{
    // The device arrives between two passes: nothing may be cached.
    SysfsTree before({kSystemDisk}, kSystemMounts);
    Wmi wmi(before.sysfs(), before.mountinfo());
    EXPECT_EQ(wmi.drives().size(), 1u);
    {
        SysfsTree withDevice({kSystemDisk, kDevice}, kSystemMounts);
        fs::copy(withDevice.sysfs() + "/block/sdb", before.sysfs() + "/block/sdb", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(withDevice.sysfs() + "/devices", before.sysfs() + "/devices",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    }
    std::ofstream(before.mountinfo(), std::ios::app) << "90 22 8:17 / /media/tamo rw - vfat /dev/sdb1 rw\n";
    EXPECT_EQ(wmi.drives().size(), 2u);
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/tamo/"}));
}

// ---- what the backend keeps between passes -------------------------------------------------------

// The program sets up its WMI objects anew for every pass: each pass here does the same.
Rows drivesInANewPass(const SysfsTree& tree)
{
    return Wmi(tree.sysfs(), tree.mountinfo()).drives();
}

// A folder on tmpfs, which, like sysfs, never gives a new entry the inode of a removed one:
// the drive query keeps what it learnt of a tree there (of a tree on a disk-backed
// filesystem it keeps nothing). Empty when there is none.
fs::path keptTreeBase()
{
    struct statfs info;
    if (statfs("/dev/shm", &info) != 0 || info.f_type != 0x01021994 /* tmpfs */)
        return {};
    return "/dev/shm";
}

const std::string kSystemDiskRow = "Caption=ATA Samsung SSD 870 EVO 1TB|DeviceID=\\\\.\\sda";

// A stick unplugged and the device plugged in under the same name (the kernel reuses the
// free name) with the same device number: the next pass reads the new disk's caption, with
// the kernel's disk sequence numbers and without them.
TEST(StorageBackendBetweenPasses, DiskRepluggedUnderTheSameNameIsSeenByTheNextPass)
{
    const fs::path base = keptTreeBase();
    if (base.empty())
        return tamo_test::setUpFailed("no tmpfs at /dev/shm for a tree whose entries keep their inodes");
    const struct { const char* kernel; std::string stickSeq, deviceSeq; } cases[] = {
        {"with disk sequence numbers", "7", "12"},
        {"without disk sequence numbers", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        const DiskLayout stick = {"sdb", true, "Kingston", "DataTraveler 3.0", "8:16", "2048",
                                  {{"sdb1", "1", "8:17"}}, "scsi", "0", "sd", c.stickSeq, "usb-storage"};
        const DiskLayout device = {"sdb", true, "Ardento ", "TAMO            ", "8:16", "2048",
                                   {{"sdb1", "1", "8:17"}}, "scsi", "0", "sd", c.deviceSeq, "usb-storage"};
        SysfsTree tree({kSystemDisk, stick}, kSystemMounts, base);
        const Rows withStick = {kSystemDiskRow, "Caption=Kingston DataTraveler 3.0 USB Device|DeviceID=\\\\.\\sdb"};
        EXPECT_EQ(drivesInANewPass(tree), withStick);
        // What the test stands on: a pass over entries it has seen reads nothing of them
        // again (here a vendor the kernel would never change under an existing disk).
        SysfsTree::write(tree.block("sdb") / "device" / "vendor", "Ardento\n");
        ASSERT_EQ(drivesInANewPass(tree), withStick) << "the pass read a known disk again: nothing was kept";

        struct stat before, after;
        ASSERT_EQ(lstat(tree.block("sdb").c_str(), &before), 0);
        tree.replug(device);
        ASSERT_EQ(lstat(tree.block("sdb").c_str(), &after), 0);
        ASSERT_NE(before.st_ino, after.st_ino);
        EXPECT_EQ(drivesInANewPass(tree), (Rows{kSystemDiskRow, "Caption=Ardento TAMO USB Device|DeviceID=\\\\.\\sdb"}));

        tree.replug(stick);
        EXPECT_EQ(drivesInANewPass(tree), withStick) << "and back";
    }
}

// The kernel re-reads the device's partition table (after a re-format, or BLKRRPART): the
// partitions are made anew under the same disk entry, whose sequence number, inode and
// caption stay. The next pass lists the new partitions and their mounts.
TEST(StorageBackendBetweenPasses, PartitionTableReadAgainIsSeenByTheNextPass)
{
    const fs::path base = keptTreeBase();
    if (base.empty())
        return tamo_test::setUpFailed("no tmpfs at /dev/shm for a tree whose entries keep their inodes");
    const struct {
        const char* change;
        std::vector<PartLayout> after;
        std::string mount; // the line mounting the new layout's volume
        Rows partitions;
        std::wstring volume;
    } cases[] = {
        {"a second partition", {{"sdb1", "1", "8:17"}, {"sdb2", "2", "8:18"}},
         "91 22 8:18 / /media/data rw - vfat /dev/sdb2 rw\n", {"DeviceID=sdb1", "DeviceID=sdb2"}, L"sdb2"},
        {"no table: a filesystem on the whole disk", {},
         "91 22 8:16 / /media/data rw - vfat /dev/sdb rw\n", {"DeviceID=sdb"}, L"sdb"},
        {"one partition, renumbered", {{"sdb3", "3", "8:19"}},
         "91 22 8:19 / /media/data rw - vfat /dev/sdb3 rw\n", {"DeviceID=sdb3"}, L"sdb3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        DiskLayout device = kDevice;
        device.diskseq = "12";
        device.parts = {{"sdb1", "1", "8:17"}};
        SysfsTree tree({kSystemDisk, device}, kSystemMounts + "90 22 8:17 / /media/old rw - vfat /dev/sdb1 rw\n", base);
        {
            Wmi pass(tree.sysfs(), tree.mountinfo());
            EXPECT_EQ(pass.drives(), (Rows{kSystemDiskRow, "Caption=Ardento TAMO USB Device|DeviceID=\\\\.\\sdb"}));
            EXPECT_EQ(pass.partitions(L"\\\\.\\sdb"), Rows{"DeviceID=sdb1"});
            EXPECT_EQ(pass.logicalDisks(L"sdb1"), Rows{"DeviceID=/media/old/"});
        }
        fs::remove_all(tree.block("sdb") / "sdb1");
        for (const PartLayout& p : c.after) {
            fs::create_directories(tree.block("sdb") / p.name);
            SysfsTree::write(tree.block("sdb") / p.name / "partition", p.number + "\n");
            SysfsTree::write(tree.block("sdb") / p.name / "dev", p.dev + "\n");
        }
        tree.setMounts(kSystemMounts + c.mount);
        Wmi pass(tree.sysfs(), tree.mountinfo());
        EXPECT_EQ(pass.drives(), (Rows{kSystemDiskRow, "Caption=Ardento TAMO USB Device|DeviceID=\\\\.\\sdb"}));
        EXPECT_EQ(pass.partitions(L"\\\\.\\sdb"), c.partitions);
        EXPECT_EQ(pass.logicalDisks(c.volume), Rows{"DeviceID=/media/data/"});
        EXPECT_EQ(pass.logicalDisks(L"sdb1"), Rows{}) << "the old partition is gone";
    }
}

// The device's volume mounted, unmounted and mounted elsewhere while the disk and its
// partition stay: each pass answers the mount table as it is then.
TEST(StorageBackendBetweenPasses, MountThatAppearsOrGoesIsSeenByTheNextPass)
{
    const fs::path base = keptTreeBase();
    if (base.empty())
        return tamo_test::setUpFailed("no tmpfs at /dev/shm for a tree whose entries keep their inodes");
    DiskLayout device = kDevice;
    device.diskseq = "12";
    SysfsTree tree({kSystemDisk, device}, kSystemMounts, base);
    const struct { const char* step; std::string mounts; Rows logicalDisks; } steps[] = {
        {"not mounted yet", "", {}},
        {"mounted", "90 22 8:17 / /media/user/TAMO rw - vfat /dev/sdb1 rw\n", {"DeviceID=/media/user/TAMO/"}},
        {"unmounted", "", {}},
        {"mounted elsewhere", "91 22 8:17 / /mnt/tamo rw - vfat /dev/sdb1 rw\n", {"DeviceID=/mnt/tamo/"}},
        {"a writable mount beside it", "91 22 8:17 / /mnt/tamo ro - vfat /dev/sdb1 rw\n"
                                       "92 22 8:17 / /media/rw rw - vfat /dev/sdb1 rw\n", {"DeviceID=/media/rw/"}},
        {"unmounted again", "", {}},
    };
    for (const auto& step : steps) {
        tree.setMounts(kSystemMounts + step.mounts);
        Wmi pass(tree.sysfs(), tree.mountinfo());
        EXPECT_EQ(pass.drives().size(), 2u) << step.step;
        EXPECT_EQ(pass.partitions(L"\\\\.\\sdb").size(), 3u) << step.step;
        EXPECT_EQ(pass.logicalDisks(L"sdb1"), step.logicalDisks) << step.step;
    }
}

// What the backend hands to the mounter (UDisks2 in the program; the end-to-end tests run it
// against a UDisks2 double and the real udisksd): only a partition that the logical-disk
// query names, and only when nothing has mounted it; the answers that came in are taken
// before the mount table is read.
TEST(StorageBackend, OnlyAnUnmountedPartitionTheScannerAskedAboutIsToBeMounted)
{
    struct Recorder : tamo::storage::VolumeMounter {
        std::vector<std::string> seen;
        void request(unsigned major, unsigned minor) override
        {
            seen.push_back("request " + std::to_string(major) + ":" + std::to_string(minor));
        }
        void poll() override { seen.push_back("poll"); }
    } mounter;
    SysfsTree tree({kSystemDisk, kDevice},
                   kSystemMounts + "90 22 8:17 / /media/user/TAMO rw - vfat /dev/sdb1 rw\n");
    Wmi wmi(tree.sysfs(), tree.mountinfo(), &mounter);
    wmi.drives();
    wmi.partitions(L"\\\\.\\sdb");
    EXPECT_EQ(mounter.seen, std::vector<std::string>{}) << "listing disks and partitions mounts nothing";
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/user/TAMO/"}));
    EXPECT_EQ(wmi.logicalDisks(L"sdb2"), Rows{});
    EXPECT_EQ(wmi.logicalDisks(L"sdz1"), Rows{});
    EXPECT_EQ(mounter.seen, (std::vector<std::string>{"poll", "poll", "request 8:18", "poll"}));
}

TEST(StorageBackend, MissingMountTableMeansNothingIsMounted)
{
    SysfsTree tree({kDevice}, "");
    Wmi wmi(tree.sysfs(), tree.sysfs() + "/no-such-mountinfo");
    EXPECT_EQ(wmi.partitions(L"\\\\.\\sdb").size(), 3u);
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), Rows{});
}

// ---- what the backend refuses ----------------------------------------------------------------

TEST(StorageBackend, AnswersOnlyTheScannersQueries)
{
    SysfsTree tree({kDevice}, "");
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    Rows rows;
    struct { std::wstring query; std::wstring language; HRESULT hr; } cases[] = {
        {L"SELECT * FROM Win32_LogicalDisk", L"WQL", WBEM_E_INVALID_QUERY},
        {L"SELECT Caption FROM Win32_DiskDrive", L"WQL", WBEM_E_INVALID_QUERY},
        {L"select * from win32_diskdrive ", L"WQL", WBEM_E_INVALID_QUERY},
        {L"Associators of {Win32_DiskDrive.DeviceID='\\\\.\\sdb'}", L"WQL", WBEM_E_INVALID_QUERY},
        {L"", L"WQL", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM Win32_DiskDrive", L"SQL", WBEM_E_INVALID_QUERY_TYPE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wmi.query(c.query, rows, c.language), c.hr) << std::string(c.query.begin(), c.query.end());

    IWbemLocator* locator = tamo::storage::createLocator(tree.sysfs(), tree.mountinfo());
    IWbemServices* services = NULL;
    BSTR ns = SysAllocString(L"root\\default");
    EXPECT_EQ(locator->ConnectServer(ns, NULL, NULL, NULL, 0, NULL, NULL, &services), WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(services, nullptr);
    SysFreeString(ns);
    locator->Release();
}

// ---- the COM run time and the scanner over the real machine -------------------------------------

// Process security can be set once per process, so this is the one test of the binary that
// sets it: first through the scanner, then the rules on a thread of their own.
TEST(StorageBackend, ScannerPassOverThisMachineThenTheComRules)
{
    // Whatever disks this machine has, a pass over the real sysfs and mount table runs to
    // its end; none of them is the device, so nothing is stored.
    std::thread([] {
        Drive_Detector detector;
        EXPECT_EQ(detector.scan(), 0) << "the first pass sets process security";
        EXPECT_EQ(detector.scan(), 0) << "later passes go on after the expected refusal";
        EXPECT_EQ(detector.getDrive(), "");
    }).join();

    std::thread([] {
        void* locator = NULL;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_ALL, IID_IWbemLocator, &locator),
                  CO_E_NOTINITIALIZED) << "COM must be initialised on the thread first";
        EXPECT_EQ(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED), S_OK) << "COM is set up per thread";
        EXPECT_EQ(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(NULL, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_CONNECT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL),
                  RPC_E_TOO_LATE) << "security is per process, and was set by the scanner";
        const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        EXPECT_EQ(CoCreateInstance(other, NULL, CLSCTX_ALL, IID_IWbemLocator, &locator), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(locator, nullptr);
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_ALL, IID_IWbemLocator, &locator), S_OK);
        ASSERT_NE(locator, nullptr);
        EXPECT_EQ(static_cast<IWbemLocator*>(locator)->Release(), 0u);
    }).join();
}

// ---- the scanner, the backend and the kernel's own mount table ----------------------------------

// The whole chain on Linux: a filesystem really mounted (at a path with a space, which the
// kernel escapes in its mount table), a sysfs tree whose partition carries that mount's
// device number put in place of /sys/block, and the scanner's pass through the COM
// functions of the backend. Runs in a child process with a mount namespace of its own
// (needs root); nothing of it is visible outside the child.
// Runs `check` after a scanner pass over a filesystem really mounted (at a path with a
// space, which the kernel escapes in its mount table), with a sysfs tree whose partition
// carries that mount's device number put in place of /sys/block, in a child process with a
// mount namespace of its own (needs root); nothing of it is visible outside the child.
// `check` gets the scanner's result, its drive and the mount point, and gives 0 when all
// is as expected and 1 otherwise (saying why on stderr).
void scanRealMount(const std::function<int(int, const std::string&, const fs::path&)>& check)
{
    const fs::path base = fs::temp_directory_path() / ("tamo-ns-" + std::to_string(getpid()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Everything in a scope of its own, so that the fixture tree is removed before the
        // child ends.
        const int code = [&base, &check]() -> int {
            // 2: the set-up failed (the step is printed); 1: wrong result; 0: found.
            const auto setUpFailed = [](const char* step) {
                std::fprintf(stderr, "set-up failed: %s: %s\n", step, std::strerror(errno));
                return 2;
            };
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0)
                return setUpFailed("private mount namespace");
            const fs::path mountPoint = base / "media" / "TAMO DISK";
            fs::create_directories(mountPoint);
            if (mount("tamo", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
                return setUpFailed("tmpfs mount");
            struct stat st;
            if (stat(mountPoint.c_str(), &st) != 0)
                return setUpFailed("stat of the mount point");
            const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));

            SysfsTree tree({kSystemDisk,
                            {"sdq", true, "Ardento ", "TAMO            ", "8:240", "2048", {{"sdq1", "1", dev}}}},
                           "");
            if (mount((tree.sysfs() + "/block").c_str(), "/sys/block", "none", MS_BIND, NULL) != 0)
                return setUpFailed("bind mount over /sys/block");
            // The devices the tree's links point at must resolve from /sys/block as they do in
            // the tree: give them the same place relative to it.
            if (mount((tree.sysfs() + "/devices").c_str(), "/sys/devices", "none", MS_BIND, NULL) != 0)
                return setUpFailed("bind mount over /sys/devices");

            // Process security may have been set by an earlier test of this binary. Set it here
            // if not, so that the pass runs as any pass after the program's first does.
            CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
            CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_CONNECT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
            securityInitialized = true;
            Drive_Detector detector;
            const int result = detector.scan();
            const std::string found = detector.getDrive().ToStdString(wxConvUTF8);
            std::fprintf(stderr, "scan %d, drive '%s'\n", result, found.c_str());
            return check(result, found, mountPoint);
        }();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::error_code ec;
    fs::remove_all(base, ec);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        return tamo_test::setUpFailed("no private mount namespace, tmpfs mount or bind mount over /sys "
                                      "(the child said which above)");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The whole chain on Linux: the scanner's pass through the COM functions of the backend
// finds the real mount.
TEST(StorageBackend, ScannerFindsARealMountThroughTheBackend)
{
    scanRealMount([](int result, const std::string& found, const fs::path& mountPoint) {
        return result == 0 && found == mountPoint.string() + "/" ? 0 : 1;
    });
}

// What the detection thread hands the copy with the drive id: the filesystem the scan
// found at the folder, by the device number its files carry and the id of the mount, as
// the kernel reports them for the mount point itself.
TEST(StorageBackend, VolumeOfARealMountIsItsDeviceAndMountId)
{
    scanRealMount([](int result, const std::string& found, const fs::path& mountPoint) {
        struct statx real;
        if (result != 0 || found != mountPoint.string() + "/" ||
            statx(AT_FDCWD, mountPoint.c_str(), 0, STATX_MNT_ID, &real) != 0 || (real.stx_mask & STATX_MNT_ID) == 0)
            return 1;
        const Drive_Volume volume = identifyVolume(wxString::FromUTF8(found.c_str()));
        std::fprintf(stderr, "volume: state %d, %u:%u, mount %llu; the mount: %u:%u, mount %llu\n",
                     static_cast<int>(volume.state), volume.major, volume.minor,
                     static_cast<unsigned long long>(volume.mountId), real.stx_dev_major, real.stx_dev_minor,
                     static_cast<unsigned long long>(real.stx_mnt_id));
        return volume.state == Drive_Volume::identified && volume.major == real.stx_dev_major &&
                       volume.minor == real.stx_dev_minor && volume.mountId == real.stx_mnt_id
                   ? 0
                   : 1;
    });
}

// A pass's logical-disk queries, and the passes after it, share one parse of the mount
// table while it stays the same; a changed table is parsed again and seen at once, even
// when rewritten in place with a text of the same length.
TEST(MountTableReuse, FixtureTableParsedOnlyWhenItsTextChanges)
{
    SysfsTree tree({kSystemDisk, kDevice}, kSystemMounts + "90 22 8:17 / /media/user/TAMO rw - vfat /dev/sdb1 rw\n");
    Wmi wmi(tree.sysfs(), tree.mountinfo());
    ASSERT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/user/TAMO/"}));
    const unsigned long parsed = tamo::storage::mountTableParses();
    for (int pass = 0; pass < 3; ++pass)
        for (const wchar_t* partition : {L"sdb1", L"sdb2", L"sdb1"})
            wmi.logicalDisks(partition);
    EXPECT_EQ(tamo::storage::mountTableParses(), parsed) << "an unchanged table was parsed again";

    tree.setMounts(kSystemMounts + "90 22 8:17 / /media/user/TAMA rw - vfat /dev/sdb1 rw\n");
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), (Rows{"DeviceID=/media/user/TAMA/"}));
    EXPECT_EQ(tamo::storage::mountTableParses(), parsed + 1);
    tree.setMounts(kSystemMounts);
    EXPECT_EQ(wmi.logicalDisks(L"sdb1"), Rows{});
}

// The kernel's own table, kept open between passes: in a child with a mount namespace of
// its own (forked while the parent's table was open, so the child must not trust what it
// inherited), a mount and an unmount made there are seen by the next look, and looks in
// between parse nothing. Needs root.
TEST(MountTableReuse, KernelTableSeesMountsAndUnmountsOfItsNamespace)
{
    ASSERT_NE(tamo::storage::currentMountTable(tamo::storage::kMountTable), nullptr);
    const fs::path folder = fs::temp_directory_path() / ("tamo-watch-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 2: the set-up failed; 1: a wrong answer (said on stderr); 0: all as expected.
        const int code = [&folder]() -> int {
            using tamo::storage::currentMountTable;
            using tamo::storage::mountTableParses;
            const auto wrong = [](const char* what) {
                std::fprintf(stderr, "%s\n", what);
                return 1;
            };
            const auto mountsAtFolder = [&folder](const tamo::storage::MountTable& table) {
                int found = 0;
                for (const MountEntry& m : table.visible())
                    found += m.mountPoint == folder.string();
                return found;
            };
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0)
                return 2;
            const auto before = currentMountTable(tamo::storage::kMountTable);
            if (!before || mountsAtFolder(*before) != 0)
                return wrong("the table of the new namespace was not read");
            const unsigned long parsed = mountTableParses();
            if (currentMountTable(tamo::storage::kMountTable) != before || mountTableParses() != parsed)
                return wrong("an unchanged kernel table was parsed again");
            if (mount("tamo", folder.c_str(), "tmpfs", 0, "size=16k") != 0)
                return 2;
            const auto mounted = currentMountTable(tamo::storage::kMountTable);
            if (!mounted || mountsAtFolder(*mounted) != 1)
                return wrong("the mount was not seen");
            if (currentMountTable(tamo::storage::kMountTable) != mounted || mountTableParses() != parsed + 1)
                return wrong("the table was parsed again after the mount was seen");
            if (umount(folder.c_str()) != 0)
                return 2;
            const auto unmounted = currentMountTable(tamo::storage::kMountTable);
            if (!unmounted || mountsAtFolder(*unmounted) != 0)
                return wrong("the unmount was not seen");
            return 0;
        }();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::error_code ec;
    fs::remove(folder, ec);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        return tamo_test::setUpFailed("no private mount namespace or tmpfs mount");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- parsing on its own ---------------------------------------------------------------------------

TEST(MountTableParsing, FieldsOfALine)
{
    const std::vector<MountEntry> entries = tamo::storage::parseMountInfo(
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "37 35 259:65536 / /a\\040b rw - ext4 /dev/x rw\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].minor, 0u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt2");
    EXPECT_EQ(entries[1].minor, 65536u);
    EXPECT_EQ(entries[1].mountPoint, "/a b");
}

TEST(MountTableParsing, Captions)
{
    struct { const char* vendor; const char* model; const char* caption; } cases[] = {
        {"ATA     \n", "Samsung SSD 870 \n", "ATA Samsung SSD 870"},
        {"", "WDC PC SN730\n", "WDC PC SN730"},
        {"Ardento\n", "", "Ardento"},
        {"  \n", " \n", ""},
        {"Ardento  TAMO", "X", "Ardento  TAMO X"}, // inner blanks are the device's own
    };
    for (const auto& c : cases)
        EXPECT_EQ(tamo::storage::joinCaption(c.vendor, c.model), c.caption) << c.vendor << "|" << c.model;
}

} // namespace
