// libFuzzer target for what the Linux storage backend reads from outside: mount-table text,
// sysfs attribute texts, and whole sysfs trees built from the input.
//
// Input: the first byte picks the part; the rest is its text.
//   0  mount table                       parseMountInfo
//   1  attributes, '\0'-separated         parseDevNumbers, joinCaption, unescapeMountField, widen,
//                                         fileNameToWide (must give the bytes back)
//   2  a sysfs tree and a mount table     readStorage over a tree written to a temp folder, and
//                                         each query's own reader agreeing with it:
//      '\0'-separated: vendor, model, disk dev, size, then pairs (partition, dev) ...,
//      and after a '\1' byte the mount table.
#include "linux_wmi.h"
#include "disk_cache.h"
#include "mount_table.h"
#include "sysfs_disks.h"
#include "wide_text.h"

#include <wx/strconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tamo::storage;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::vector<std::string> split(std::string_view text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(sep, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

void mountTable(std::string_view text)
{
    for (const MountEntry& e : parseMountInfo(text)) {
        check(!e.mountPoint.empty() && e.mountPoint.front() == '/');
        check(e.mountPoint.size() <= text.size() && e.root.size() <= text.size());
        const std::string id = logicalDiskId(e.mountPoint);
        check(id.back() == '/');
    }
}

void attributes(std::string_view text)
{
    for (const std::string& part : split(text, '\0')) {
        unsigned major = 0, minor = 0;
        parseDevNumbers(part, major, minor);
        const std::string plain = unescapeMountField(part);
        check(plain.size() <= part.size());
        const std::wstring wide = tamo::text::widen(part);
        check(wide.size() <= part.size());
        for (wchar_t c : wide)
            check(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
        // A mount point goes to the copy as a wide string and comes back through the
        // GUI library's file-name conversion (UTF-8 keeping stray bytes, as under GTK).
        static wxMBConvUTF8 fileNames(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
        wxConvFileName = &fileNames;
        const std::string path = part.substr(0, part.find('\0'));
        const std::wstring name = tamo::text::fileNameToWide(path);
        const wxCharBuffer back = fileNames.cWC2MB(name.c_str());
        check(back.data() != nullptr && std::string(back.data(), back.length()) == path);
        const std::string caption = joinCaption(part, part);
        check(caption.size() <= 2 * part.size() + 1);
        check(caption.empty() || (caption.front() != ' ' && caption.back() != ' '));
    }
}

// Names from the input must stay inside the tree: no separators, no dot names.
std::string safeName(const std::string& s, const std::string& fallback)
{
    if (s.empty() || s.size() > 64 || s == "." || s == ".." || s.find('/') != std::string::npos)
        return fallback;
    return s;
}

void tree(std::string_view text)
{
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "tamo-fuzz-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    // Each input is another disk plugged in under the same name into the same folder, as
    // the kernel would show it: where the tree lives on tmpfs (which, like sysfs, never
    // gives a new entry a removed one's inode), the backend keeps what it learnt of the
    // last input's disk, and must not answer it for this one.
    std::error_code ec;
    fs::remove_all(root / "block" / "sdb", ec);
    fs::remove_all(root / "dev0", ec);

    const std::size_t split1 = text.find('\1');
    const std::string_view sysfsPart = text.substr(0, split1);
    const std::string_view table = split1 == std::string_view::npos ? std::string_view() : text.substr(split1 + 1);
    std::vector<std::string> f = split(sysfsPart, '\0');
    f.resize(std::max<std::size_t>(f.size(), 4));

    const fs::path disk = root / "block" / "sdb";
    fs::create_directories(disk);
    fs::create_directories(root / "dev0");
    std::ofstream(root / "dev0" / "vendor") << f[0];
    std::ofstream(root / "dev0" / "model") << f[1];
    fs::create_directory_symlink("../../dev0", disk / "device", ec);
    std::ofstream(disk / "dev") << f[2];
    std::ofstream(disk / "size") << f[3];
    for (std::size_t i = 4; i + 1 < f.size() && i < 4 + 2 * 16; i += 2) {
        const std::string name = "sdb" + safeName(f[i], std::to_string(i));
        fs::create_directories(disk / name, ec);
        std::ofstream(disk / name / "partition") << f[i];
        std::ofstream(disk / name / "dev") << f[i + 1];
    }
    std::ofstream(root / "mountinfo", std::ios::binary) << table;

    // The queries read only what they answer; each must answer what the whole read gives.
    const std::string sysfs = root.string(), mounts = (root / "mountinfo").string();
    const std::vector<Disk> captions = readDiskCaptions(sysfs);
    const std::vector<Disk> disks = readStorage(sysfs, mounts);
    check(captions.size() == disks.size());
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const Disk& d = disks[i];
        check(d.name == "sdb" && captions[i].name == d.name && captions[i].caption == d.caption);
        const std::vector<Partition> partitions = readPartitions(sysfs, d.name);
        check(partitions.size() == d.partitions.size());
        for (std::size_t k = 0; k < d.partitions.size(); ++k) {
            const Partition& p = d.partitions[k];
            check(partitions[k].name == p.name && partitions[k].major == p.major &&
                  partitions[k].minor == p.minor);
            for (const std::string& m : p.mountPoints)
                check(!m.empty() && m.front() == '/');
            const std::vector<Partition> one = readPartitionMounts(sysfs, mounts, p.name);
            check(one.size() == 1 && one[0].mountPoints == p.mountPoints);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: mountTable(text); break;
    case 1: attributes(text); break;
    default: tree(text); break;
    }
    return 0;
}
