// copyFirmware on real files, and on real filesystems mounted from loop devices the way the
// device's drive is mounted: ext4, and exFAT through exfat-fuse.
#include "copy/FirmwareCopy.h"

#include "test_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string bytesOf(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::optional<std::string> readFile(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> entries(const std::string& folder)
{
    std::set<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Compares file contents without printing megabytes of bytes on a mismatch.
::testing::AssertionResult sameBytes(const std::optional<std::string>& actual, const std::optional<std::string>& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    if (!actual || !expected)
        return ::testing::AssertionFailure() << (actual ? "a file is there, none expected" : "no file, one expected");
    size_t at = 0;
    while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at])
        ++at;
    return ::testing::AssertionFailure() << actual->size() << " bytes instead of " << expected->size()
                                         << ", first difference at byte " << at;
}

wxString utf8(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command, returns its exit status and what it printed on stdout.
int run(const std::string& command, std::string* output = nullptr)
{
    FILE* p = ::popen((command + (output ? " 2>/dev/null" : " >/dev/null 2>&1")).c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        text.append(buffer, got);
    const int status = ::pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/tamo-copy-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { run("rm -rf " + shellQuote(path_)); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---------------------------------------------------------------------------------------
// On the host's own filesystem: what the copy does with the names and kinds of files it
// meets.

struct FileCase {
    const char* what;
    std::string sourceName;                                   // in the source folder
    std::string destinationName;                              // in the destination folder
    std::function<void(const std::string& src, const std::string& dst)> arrange;
    bool copied;
    std::set<std::string> destinationFolderAfter;             // every entry, nothing left over
};

// GoogleTest names a case by its description (its default dumps the bytes, padding too).
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.what;
}

const std::string firmware = bytesOf(200 * 1024 + 17, 1);     // crosses the copy buffer's size

std::vector<FileCase> fileCases()
{
    const auto source = [](const std::string& name) {
        return [name](const std::string& src, const std::string&) { writeFile(src + "/" + name, firmware); };
    };
    const std::string odd = "update 2 & \"it's\" Grün.fup";
    return {
        {"new file", "a.fup", "a.fup", source("a.fup"), true, {"a.fup"}},
        {"replaces a larger file", "a.fup", "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/a.fup", bytesOf(3 * firmware.size(), 2));
         }, true, {"a.fup"}},
        {"replaces a smaller file", "a.fup", "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/a.fup", "old");
         }, true, {"a.fup"}},
        {"other files stay", "a.fup", "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/b.fup", "other");
         }, true, {"a.fup", "b.fup"}},
        {"odd names", odd, odd, source(odd), true, {odd}},
        {"source is a folder", "a.fup", "a.fup",
         [](const std::string& s, const std::string&) { ::mkdir((s + "/a.fup").c_str(), 0755); }, false, {}},
        {"source missing", "a.fup", "a.fup", [](const std::string&, const std::string&) {}, false, {}},
        {"destination is a folder", "a.fup", "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             ::mkdir((d + "/a.fup").c_str(), 0755);
         }, false, {"a.fup"}},
    };
}

class CopyOnFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(CopyOnFiles, CopiesWholeFileOrLeavesNothing)
{
    const FileCase& c = GetParam();
    TempDir src, dst;
    c.arrange(src.path(), dst.path());
    const auto before = readFile(dst.path() + "/" + c.destinationName);

    const bool copied = copyFirmware(utf8(src.path() + "/" + c.sourceName), utf8(dst.path() + "/" + c.destinationName));

    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(entries(dst.path()), c.destinationFolderAfter);
    const auto after = readFile(dst.path() + "/" + c.destinationName);
    if (c.copied)
        EXPECT_TRUE(sameBytes(after, readFile(src.path() + "/" + c.sourceName)));
    else
        EXPECT_TRUE(sameBytes(after, before));   // an old file stays untouched, a missing one stays missing
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyOnFiles, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(CopyPaths, DestinationFolderMissing)
{
    TempDir src;
    writeFile(src.path() + "/a.fup", firmware);
    EXPECT_FALSE(copyFirmware(utf8(src.path() + "/a.fup"), utf8(src.path() + "/nowhere/a.fup")));
    EXPECT_EQ(entries(src.path()), (std::set<std::string>{"a.fup"}));
}

TEST(CopyPaths, RelativeSourceAndDestination)
{
    // The window copies "./<name>" from its working directory.
    TempDir src, dst;
    writeFile(src.path() + "/a.fup", firmware);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(src.path().c_str()), 0);
    const bool copied = copyFirmware(wxT("./a.fup"), utf8(dst.path() + "/a.fup"));
    const bool copiedHere = copyFirmware(wxT("./a.fup"), wxT("b.fup"));
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_TRUE(copied);
    EXPECT_TRUE(copiedHere);
    EXPECT_TRUE(sameBytes(readFile(dst.path() + "/a.fup"), firmware));
    EXPECT_TRUE(sameBytes(readFile(src.path() + "/b.fup"), firmware));
}

// ---------------------------------------------------------------------------------------
// On a real filesystem image mounted from a loop device, inside this process's own mount
// namespace (so nothing shows on the host and everything goes when the process ends).

std::string whyNoDevices()
{
    if (::geteuid() != 0)
        return "needs root for loop devices and mounts";
    if (::access("/dev/loop-control", F_OK) != 0)
        return "no loop devices";
    static const std::string privateNamespace = []() -> std::string {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0)
            return {};
        return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }();
    return privateNamespace;
}

class MountedImage {
public:
    MountedImage(const std::string& fs, int sizeMiB, bool readOnly) : fs_(fs)
    {
        image_ = dir_.path() + "/disk.img";
        mountPoint_ = dir_.path() + "/mnt";
        ::mkdir(mountPoint_.c_str(), 0755);
        const std::string mkfs = fs == "ext4"
            ? "mkfs.ext4 -q -F -O ^has_journal -m 0 " + shellQuote(image_)
            : "mkfs.exfat -b 4096 " + shellQuote(image_);
        if (run("truncate -s " + std::to_string(sizeMiB) + "M " + shellQuote(image_)) != 0 || run(mkfs) != 0
            || run("losetup --find --show " + shellQuote(image_), &loop_) != 0) {
            loop_.clear();
            return;
        }
        loop_.erase(loop_.find_last_not_of("\n") + 1);
        if (fs == "ext4") {
            mounted_ = run("mount -t ext4 -o " + std::string(readOnly ? "ro " : "rw ") + shellQuote(loop_) + " "
                           + shellQuote(mountPoint_)) == 0;
            releaseLoopWithMount();
            return;
        }
        // exfat-fuse in the foreground stays our child: it is ended by its pid.
        fuse_ = ::fork();
        if (fuse_ == 0) {
            // Should this test die before its destructors run, the daemon goes with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (readOnly)
                ::execlp("mount.exfat-fuse", "mount.exfat-fuse", "-d", "-o", "ro", loop_.c_str(), mountPoint_.c_str(),
                         static_cast<char*>(nullptr));
            else
                ::execlp("mount.exfat-fuse", "mount.exfat-fuse", "-d", loop_.c_str(), mountPoint_.c_str(),
                         static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && fuse_ > 0 && !mounted_; ++i) {
            std::ifstream info("/proc/self/mountinfo");
            std::string line;
            while (std::getline(info, line))
                if (line.find(" " + mountPoint_ + " ") != std::string::npos)
                    mounted_ = true;
            if (!mounted_)
                ::usleep(10000);
        }
        releaseLoopWithMount();
    }

    ~MountedImage()
    {
        if (mounted_)
            run("umount " + shellQuote(mountPoint_));
        if (fuse_ > 0) {
            int status;
            for (int i = 0; i < 500 && ::waitpid(fuse_, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::kill(fuse_, 0) == 0) {
                ::kill(fuse_, SIGKILL);
                ::waitpid(fuse_, &status, 0);
            }
        }
        if (!loop_.empty())
            run("losetup --detach " + shellQuote(loop_));
    }

    bool ok() const { return mounted_; }
    const std::string& root() const { return mountPoint_; }
    const std::string& image() const { return image_; }
    const std::string& source() const { return dir_.path(); }

    unsigned long long freeBytes() const
    {
        struct statvfs v;
        return ::statvfs(mountPoint_.c_str(), &v) == 0 ? static_cast<unsigned long long>(v.f_bavail) * v.f_frsize : 0;
    }

    // Entries at the top of the filesystem, without ext4's own lost+found.
    std::set<std::string> files() const
    {
        auto out = entries(mountPoint_);
        out.erase("lost+found");
        return out;
    }

    // A file as it stands in the image itself, read past the mount and its page cache:
    // what the device would find if it were unplugged now. ext4 only.
    std::optional<std::string> onImage(const std::string& name) const
    {
        std::string listing;
        if (run("debugfs -R 'ls -p /' " + shellQuote(image_), &listing) != 0)
            return std::nullopt;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            // /inode/mode/uid/gid/name/size/
            std::vector<std::string> f;
            std::string field;
            std::istringstream parts(line);
            while (std::getline(parts, field, '/'))
                f.push_back(field);
            if (f.size() >= 7 && f[5] == name) {
                std::string content;
                if (run("debugfs -R 'cat <" + f[1] + ">' " + shellQuote(image_), &content) != 0)
                    return std::nullopt;
                return content;
            }
        }
        return std::nullopt;
    }

private:
    // Once mounted, the loop device is marked to detach itself when its last user (the
    // mount, or the FUSE daemon) lets go, so that even a killed test leaves none behind;
    // it is not touched by number afterwards, since the number may be reused by then.
    void releaseLoopWithMount()
    {
        if (mounted_) {
            run("losetup --detach " + shellQuote(loop_));
            loop_.clear();
        }
    }

    TempDir dir_;
    std::string fs_, image_, mountPoint_, loop_;
    pid_t fuse_ = -1;
    bool mounted_ = false;
};

bool exfatAvailable()
{
    return ::access("/dev/fuse", F_OK) == 0 && run("command -v mount.exfat-fuse") == 0 && run("command -v mkfs.exfat") == 0;
}

class CopyOnDevice : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        const std::string why = whyNoDevices();
        if (!why.empty())
            return tamo_test::setUpFailed(why);
        if (GetParam() == "exfat" && !exfatAvailable())
            GTEST_SKIP() << "exfat-fuse or mkfs.exfat not installed";
    }

    std::unique_ptr<MountedImage> mount(int sizeMiB, bool readOnly = false)
    {
        auto m = std::make_unique<MountedImage>(GetParam(), sizeMiB, readOnly);
        EXPECT_TRUE(m->ok()) << "could not mount a " << GetParam() << " image";
        return m;
    }
};

TEST_P(CopyOnDevice, CopiesAndReplaces)
{
    auto dev = mount(8);
    if (!dev->ok())
        return;
    writeFile(dev->source() + "/a.fup", firmware);
    writeFile(dev->root() + "/a.fup", bytesOf(firmware.size() * 2, 3));
    EXPECT_TRUE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    EXPECT_TRUE(sameBytes(readFile(dev->root() + "/a.fup"), firmware));
    EXPECT_EQ(dev->files(), (std::set<std::string>{"a.fup"}));
}

TEST_P(CopyOnDevice, OddNames)
{
    auto dev = mount(8);
    if (!dev->ok())
        return;
    // exFAT, like the device's own filesystem under Windows, has no '"' in names.
    const std::string name = GetParam() == "ext4" ? "TAMO & \"it's\" Grün ß.fup" : "TAMO & it's Grün ß.fup";
    writeFile(dev->source() + "/" + name, firmware);
    EXPECT_TRUE(copyFirmware(utf8(dev->source() + "/" + name), utf8(dev->root() + "/" + name)));
    EXPECT_TRUE(sameBytes(readFile(dev->root() + "/" + name), firmware));
    EXPECT_EQ(dev->files(), (std::set<std::string>{name}));
}

TEST_P(CopyOnDevice, FullDeviceLeavesNoFile)
{
    auto dev = mount(2);
    if (!dev->ok())
        return;
    writeFile(dev->source() + "/a.fup", bytesOf(dev->freeBytes() + 512 * 1024, 4));
    EXPECT_FALSE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    EXPECT_EQ(dev->files(), std::set<std::string>{});
}

TEST_P(CopyOnDevice, FullDeviceKeepsNoTruncatedOldFile)
{
    // The new file does not fit even once the old one is gone: no file is better than a
    // file the device would install half of.
    auto dev = mount(2);
    if (!dev->ok())
        return;
    writeFile(dev->root() + "/a.fup", bytesOf(dev->freeBytes() / 2, 5));
    writeFile(dev->source() + "/a.fup", bytesOf(dev->freeBytes() * 3, 6));
    EXPECT_FALSE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    const auto left = readFile(dev->root() + "/a.fup");
    EXPECT_FALSE(left.has_value()) << "a file of " << left->size() << " bytes was left";
    EXPECT_EQ(dev->files(), std::set<std::string>{});
}

TEST_P(CopyOnDevice, ReplacesOldFileWhenBothDoNotFit)
{
    // A device with room for one firmware file only: the old one has to go first.
    auto dev = mount(4);
    if (!dev->ok())
        return;
    const unsigned long long room = dev->freeBytes();
    writeFile(dev->root() + "/a.fup", bytesOf(room * 6 / 10, 7));
    const std::string next = bytesOf(room * 6 / 10, 8);
    writeFile(dev->source() + "/a.fup", next);
    EXPECT_TRUE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    EXPECT_TRUE(sameBytes(readFile(dev->root() + "/a.fup"), next));
    EXPECT_EQ(dev->files(), (std::set<std::string>{"a.fup"}));
}

TEST_P(CopyOnDevice, ReadOnlyMount)
{
    auto dev = mount(8, true);
    if (!dev->ok())
        return;
    writeFile(dev->source() + "/a.fup", firmware);
    EXPECT_FALSE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    EXPECT_EQ(dev->files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Filesystems, CopyOnDevice, ::testing::Values("ext4", "exfat"),
                         [](const auto& info) { return info.param; });

TEST(CopyFlush, FileIsOnTheImageWhenCopyReturns)
{
    // The device reads the file from its own storage as soon as it is plugged out or the
    // host tells it to; data still in the page cache does not count. Without a journal,
    // nothing but an explicit flush of the file and of its folder puts them on the image
    // within the next half minute.
    const std::string why = whyNoDevices();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    if (run("command -v debugfs") != 0)
        GTEST_SKIP() << "debugfs not installed";
    MountedImage dev("ext4", 8, false);
    ASSERT_TRUE(dev.ok());
    writeFile(dev.source() + "/a.fup", firmware);
    ASSERT_TRUE(copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup")));
    EXPECT_TRUE(sameBytes(dev.onImage("a.fup"), firmware));
}

} // namespace

int main(int argc, char** argv)
{
    // File names reach the copy as wxString and leave it in the locale's encoding.
    std::setlocale(LC_ALL, "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    return tamo_test::runAllTests();
}
