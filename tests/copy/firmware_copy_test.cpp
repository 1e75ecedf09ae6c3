// copyFirmware on real files, on real filesystems mounted from loop devices the way the
// device's drive is mounted (ext4, and exFAT through exfat-fuse), and on a FUSE device of
// our own that misbehaves on purpose (tests/tools/faulty_fs.py).
#include "copy/Copy_Names.h"
#include "copy/Firmware_Copy.h"

#include "firmware_bytes.h"
#include "test_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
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
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
// Everything below mounts filesystems inside this process's own mount namespace (so
// nothing shows on the host and everything goes when the process ends).

// A folder with a small tmpfs mounted on it: the root of a filesystem of its own, as the
// device's mount folder is.
class MountedFolder {
public:
    MountedFolder() { mounted_ = ::mount("tamo-test", dir_.path().c_str(), "tmpfs", 0, "size=16m") == 0; }
    ~MountedFolder()
    {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// ---------------------------------------------------------------------------------------
// Onto a mounted folder, from the host's own filesystem: what the copy does with the names
// and kinds of files it meets.

struct FileCase {
    const char* what;
    std::string sourceName;                                   // in the source folder, or with
    bool sourceOnDevice;                                      // this, in the destination folder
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

// Names of the copy's own temporary files, as a run killed mid-copy leaves them.
const std::string leftover = ".tamo-0123abcd.tmp";

std::vector<FileCase> fileCases()
{
    const auto source = [](const std::string& name) {
        return [name](const std::string& src, const std::string&) { writeFile(src + "/" + name, firmware); };
    };
    const std::string odd = "update 2 & \"it's\" Grün.fup";
    // As long as a name may be (255 bytes): cp copies it, so must we.
    const std::string longest = std::string(251, 'L') + ".fup";
    return {
        {"new file", "a.fup", false, "a.fup", source("a.fup"), true, {"a.fup"}},
        {"replaces a larger file", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/a.fup", bytesOf(3 * firmware.size(), 2));
         }, true, {"a.fup"}},
        {"replaces a smaller file", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/a.fup", "old");
         }, true, {"a.fup"}},
        {"other files stay", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/b.fup", "other");
         }, true, {"a.fup", "b.fup"}},
        {"odd names", odd, false, odd, source(odd), true, {odd}},
        {"longest name", longest, false, longest, source(longest), true, {longest}},
        {"leftover temporaries of a killed run go, other hidden files stay", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             writeFile(d + "/" + leftover, bytesOf(1000, 9));
             writeFile(d + "/.tamo-0123abcd.tmp.fup", "not ours");
             writeFile(d + "/.tamo-0123ABCD.tmp", "not ours");
             writeFile(d + "/.a.fup.1234-0.part", "not ours");
             ::mkdir((d + "/.tamo-89abcdef.tmp").c_str(), 0755);
         }, true, {"a.fup", ".tamo-0123abcd.tmp.fup", ".tamo-0123ABCD.tmp", ".a.fup.1234-0.part", ".tamo-89abcdef.tmp"}},
        {"empty source (a download's placeholder)", "a.fup", false, "a.fup",
         [](const std::string& s, const std::string&) { writeFile(s + "/a.fup", ""); }, false, {}},
        {"source is a folder", "a.fup", false, "a.fup",
         [](const std::string& s, const std::string&) { ::mkdir((s + "/a.fup").c_str(), 0755); }, false, {}},
        {"source missing", "a.fup", false, "a.fup", [](const std::string&, const std::string&) {}, false, {}},
        {"destination is a folder", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             ::mkdir((d + "/a.fup").c_str(), 0755);
         }, false, {"a.fup"}},
        // The device was unmounted after it was found: its mount folder is a plain folder
        // of the filesystem above it, and nothing may land there.
        {"destination folder is not a mounted filesystem", "a.fup", false, "plain/a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(s + "/a.fup", firmware);
             ::mkdir((d + "/plain").c_str(), 0755);
         }, false, {"plain"}},
        // Started in the device's own folder: the file on the device is the only copy.
        {"source is the destination", "a.fup", true, "a.fup",
         [&](const std::string&, const std::string& d) { writeFile(d + "/a.fup", firmware); }, false, {"a.fup"}},
        {"source is a link to the destination", "a.fup", false, "a.fup",
         [&](const std::string& s, const std::string& d) {
             writeFile(d + "/a.fup", firmware);
             ASSERT_EQ(::symlink((d + "/a.fup").c_str(), (s + "/a.fup").c_str()), 0);
         }, false, {"a.fup"}},
        {"source is a leftover temporary's name on the device", leftover, true, "a.fup",
         [&](const std::string&, const std::string& d) { writeFile(d + "/" + leftover, firmware); }, true,
         {leftover, "a.fup"}},
    };
}

// A source folder on the host's own filesystem and a freshly mounted destination folder,
// mounted in the test process's private mount namespace.
class OnMountedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = tamo_test::whyNoPrivateMounts();
        if (!why.empty())
            return tamo_test::setUpFailed(why);
        dstFolder_.emplace();
        ASSERT_TRUE(dstFolder_->ok());
    }
    const std::string& src() const { return srcFolder_.path(); }
    const std::string& dst() const { return dstFolder_->path(); }

private:
    TempDir srcFolder_;
    std::optional<MountedFolder> dstFolder_;
};

class CopyOnFiles : public OnMountedFolder, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CopyOnFiles, CopiesWholeFileOrLeavesNothing)
{
    const FileCase& c = GetParam();
    c.arrange(src(), dst());
    const std::string from = (c.sourceOnDevice ? dst() : src()) + "/" + c.sourceName;
    const std::string to = dst() + "/" + c.destinationName;
    const auto sourceBefore = readFile(from);
    const auto before = readFile(to);

    const bool copied = copyFirmware(utf8(from), utf8(to));

    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(entries(dst()), c.destinationFolderAfter);
    const auto after = readFile(to);
    if (c.copied)
        EXPECT_TRUE(sameBytes(after, sourceBefore));
    else
        EXPECT_TRUE(sameBytes(after, before));   // an old file stays untouched, a missing one stays missing
    EXPECT_TRUE(sameBytes(readFile(from), sourceBefore)) << "the source changed";
}

// A case's description as a test name: letters and digits kept, the rest "_".
const auto caseName = [](const auto& info) {
    std::string name = info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
};

INSTANTIATE_TEST_SUITE_P(Cases, CopyOnFiles, ::testing::ValuesIn(fileCases()),
                         caseName);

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
    const std::string why = tamo_test::whyNoPrivateMounts();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    MountedFolder src, dst;
    ASSERT_TRUE(src.ok() && dst.ok());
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

// Runs the copy in a child process and gives up on it after `seconds`: for sources that
// could make the copy wait forever. Empty when it did not return in time.
std::optional<bool> copyWithin(int seconds, const std::string& from, const std::string& to)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(copyFirmware(utf8(from), utf8(to)) ? 0 : 1);
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
}

class CopySource : public OnMountedFolder {};

TEST_F(CopySource, FifoIsRefusedWithoutWaiting)
{
    // A FIFO named like firmware has no writer: opening it plainly would wait for one
    // forever, on the window's side of the program.
    ASSERT_EQ(::mkfifo((src() + "/a.fup").c_str(), 0644), 0);
    const auto copied = copyWithin(10, src() + "/a.fup", dst() + "/a.fup");
    ASSERT_TRUE(copied.has_value()) << "the copy did not return within 10 s";
    EXPECT_FALSE(*copied);
    EXPECT_EQ(entries(dst()), std::set<std::string>{});
}

TEST_F(CopySource, OpenForWritingElsewhereIsRefused)
{
    // A download that paused looks complete by its size; the program writing it still has
    // it open.
    writeFile(src() + "/a.fup", firmware);
    const int writer = ::open((src() + "/a.fup").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    const bool copiedWhileOpen = copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"));
    const auto afterRefusal = entries(dst());
    ::close(writer);
    EXPECT_FALSE(copiedWhileOpen);
    EXPECT_EQ(afterRefusal, std::set<std::string>{});
    // Once the writer is done, the same file copies.
    EXPECT_TRUE(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup")));
    EXPECT_TRUE(sameBytes(readFile(dst() + "/a.fup"), firmware));
}

TEST_F(CopySource, NonRegularFileBehindTheNameIsNeverOpened)
{
    // Opening a device node, a tape drive or a FIFO can do something by itself (rewind the
    // tape, wake the FIFO's writer). A FIFO whose writer waits in its open shows whether
    // the name was opened: the writer's open returns as soon as anyone opens it to read.
    const std::string fifo = src() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("pipe", (src() + "/a.fup").c_str()), 0);
    std::atomic<bool> writerWoke{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        writerWoke = true;
        if (fd >= 0)
            ::close(fd);
    });
    ::usleep(100000); // the writer is in its open by now
    const bool copied = copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"));
    ::usleep(200000); // a writer the copy woke has returned by now
    const bool woke = writerWoke;
    // Let the writer go: an open to read ends its wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0)
        ::close(reader);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(woke) << "the copy opened the FIFO";
    EXPECT_EQ(entries(dst()), std::set<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Whose rights the firmware is read with. Started through pkexec or sudo the program runs
// as root in a folder its user can write; a name there may lead to a file only root may
// read. The copy reads as the user who started the program.

// The user the cases start the program as, and that user's own group.
const uid_t otherUser = 65534;   // "nobody" on Debian
const gid_t otherGroup = 65534;  // "nogroup", nobody's own group

struct ReaderCase {
    const char* what;
    const char* pkexecUid; // PKEXEC_UID, unset when null
    const char* sudoUid;   // SUDO_UID, unset when null
    // Lays out "a.fup" (and what it leads to) in the source folder, which the user can enter.
    std::function<void(const std::string& src)> arrange;
    bool copied;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.what;
}

void firmwareFile(const std::string& path, mode_t mode, gid_t group = 0)
{
    writeFile(path, firmware);
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<ReaderCase> readerCases()
{
    const auto plain = [](mode_t mode, gid_t group = 0) {
        return [mode, group](const std::string& s) { firmwareFile(s + "/a.fup", mode, group); };
    };
    static const std::string id = std::to_string(otherUser); // outlives the table
    return {
        {"readable by the sudo user", nullptr, id.c_str(), plain(0644), true},
        {"link to a firmware the user can read", id.c_str(), nullptr,
         [](const std::string& s) {
             firmwareFile(s + "/fw-1.2.fup", 0644);
             ASSERT_EQ(::symlink("fw-1.2.fup", (s + "/a.fup").c_str()), 0);
         }, true},
        {"readable only by root", nullptr, id.c_str(), plain(0600), false},
        {"readable by root's group only", nullptr, id.c_str(), plain(0640), false},
        {"readable by the user's own group", nullptr, id.c_str(), plain(0640, otherGroup), true},
        {"link into a folder the user cannot enter", id.c_str(), nullptr,
         [](const std::string& s) {
             ASSERT_EQ(::mkdir((s + "/secret").c_str(), 0700), 0);
             firmwareFile(s + "/secret/shadow", 0644);
             ASSERT_EQ(::symlink("secret/shadow", (s + "/a.fup").c_str()), 0);
         }, false},
        {"pkexec's user counts before sudo's", id.c_str(), "0", plain(0600), false},
        {"started by root itself", nullptr, nullptr, plain(0600), true},
        {"sudo from root", nullptr, "0", plain(0600), true},
        {"user id that is no number", nullptr, "65534x", plain(0644), false},
        {"user the system does not know", nullptr, "3999999", plain(0644), false},
    };
}

// Sets or unsets an environment variable for as long as it lives.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = ::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<gid_t> ownGroups()
{
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(std::max(0, ::getgroups(static_cast<int>(groups.size()), groups.data()))));
    return groups;
}

class CopyReadsAsTheUser : public OnMountedFolder, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(CopyReadsAsTheUser, OnlyWhatThatUserCouldRead)
{
    if (::getpwuid(otherUser) == nullptr)
        GTEST_SKIP() << "no user " << otherUser << " on this system";
    const ReaderCase& c = GetParam();
    ASSERT_EQ(::chmod(src().c_str(), 0755), 0);
    c.arrange(src());
    EnvironmentVariable pkexec("PKEXEC_UID", c.pkexecUid), sudo("SUDO_UID", c.sudoUid);
    const std::vector<gid_t> groupsBefore = ownGroups();

    EXPECT_EQ(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup")), c.copied);

    EXPECT_EQ(entries(dst()), c.copied ? std::set<std::string>{"a.fup"} : std::set<std::string>{});
    if (c.copied) {
        EXPECT_TRUE(sameBytes(readFile(dst() + "/a.fup"), firmware));
    }
    // The thread has its own rights back, all of them.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(ownGroups(), groupsBefore);
}

INSTANTIATE_TEST_SUITE_P(Readers, CopyReadsAsTheUser, ::testing::ValuesIn(readerCases()),
                         caseName);

TEST_F(OnMountedFolder, PlainRootReadsAsTheOwnerOfTheFolder)
{
    // Started as plain root (su -, a root login: no invoking user named) in a user's
    // folder: a link that user left there reaches nothing that user could not read.
    if (::getpwuid(otherUser) == nullptr)
        GTEST_SKIP() << "no user " << otherUser << " on this system";
    EnvironmentVariable pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr);
    TempDir secrets;
    firmwareFile(secrets.path() + "/shadow", 0600);
    ASSERT_EQ(::chmod(src().c_str(), 0755), 0);
    ASSERT_EQ(::chown(src().c_str(), otherUser, otherGroup), 0);
    ASSERT_EQ(::symlink((secrets.path() + "/shadow").c_str(), (src() + "/a.fup").c_str()), 0);
    firmwareFile(src() + "/b.fup", 0644);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(src().c_str()), 0);
    const bool linked = copyFirmware(wxT("./a.fup"), utf8(dst() + "/a.fup"));
    const bool readable = copyFirmware(wxT("./b.fup"), utf8(dst() + "/b.fup"));
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_FALSE(linked) << "a root-only file copied through the user's link";
    EXPECT_TRUE(readable);
    EXPECT_EQ(entries(dst()), std::set<std::string>{"b.fup"});
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
}

// ---------------------------------------------------------------------------------------
// The filesystem the drive scanner found behind the drive id. Between the scan and the copy
// something else can be mounted at the device's folder; the folder the copy opens is then a
// mount root too, of the other filesystem.

// What detection records for a mount folder it hands out: the folder's filesystem now.
Drive_Volume scanned(const std::string& folder)
{
    struct stat info;
    struct statx mount;
    EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &mount), 0);
    Drive_Volume volume;
    volume.state = Drive_Volume::identified;
    volume.major = major(info.st_dev);
    volume.minor = minor(info.st_dev);
    volume.mountId = mount.stx_mnt_id;
    return volume;
}

class CopyOntoScannedFilesystem : public OnMountedFolder {};

TEST_F(CopyOntoScannedFilesystem, OnlyTheFilesystemFoundThere)
{
    writeFile(src() + "/a.fup", firmware);
    const Drive_Volume volume = scanned(dst());
    EXPECT_TRUE(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"), volume, nullptr))
        << "the filesystem the scan found";
    ::unlink((dst() + "/a.fup").c_str());

    // A second stick, a tmpfs, an automounter mounted on top since the scan.
    ASSERT_EQ(::mount("tamo-on-top", dst().c_str(), "tmpfs", 0, "size=4m"), 0);
    EXPECT_FALSE(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"), volume, nullptr)) << "a mount on top";
    EXPECT_EQ(entries(dst()), std::set<std::string>{}) << "on the mount on top";
    ASSERT_EQ(::umount2(dst().c_str(), MNT_DETACH), 0);

    // A folder of the device's own filesystem mounted over its root: the same device
    // number, but the file would not land in the device's root.
    ASSERT_EQ(::mkdir((dst() + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mount((dst() + "/sub").c_str(), dst().c_str(), "none", MS_BIND, nullptr), 0);
    EXPECT_FALSE(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"), volume, nullptr))
        << "a bind of a folder on top";
    ASSERT_EQ(::umount2(dst().c_str(), MNT_DETACH), 0);
    EXPECT_EQ(entries(dst()), std::set<std::string>{"sub"});
    EXPECT_EQ(entries(dst() + "/sub"), std::set<std::string>{});

    // Another folder than the one detection identified.
    MountedFolder other;
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(copyFirmware(utf8(src() + "/a.fup"), utf8(other.path() + "/a.fup"), volume, nullptr))
        << "not the volume found";
    EXPECT_EQ(entries(other.path()), std::set<std::string>{});

    // A drive id detection found but could not identify.
    Drive_Volume unidentified;
    unidentified.state = Drive_Volume::unidentified;
    EXPECT_FALSE(copyFirmware(utf8(src() + "/a.fup"), utf8(dst() + "/a.fup"), unidentified, nullptr));
    EXPECT_EQ(entries(dst()), std::set<std::string>{"sub"});
}

// ---------------------------------------------------------------------------------------
// On a real filesystem image mounted from a loop device.

std::string whyNoDevices()
{
    if (::geteuid() == 0 && ::access("/dev/loop-control", F_OK) != 0)
        return "no loop devices";
    return tamo_test::whyNoPrivateMounts();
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

TEST_P(CopyOnDevice, FullDeviceKeepsTheOldFileWhenTheNewOneCannotFit)
{
    // The new file does not fit even once the old one is gone: removing the old one would
    // only leave the device without firmware. It stays, whole, and the copy fails.
    auto dev = mount(2);
    if (!dev->ok())
        return;
    const std::string old = bytesOf(dev->freeBytes() / 2, 5);
    writeFile(dev->root() + "/a.fup", old);
    writeFile(dev->source() + "/a.fup", bytesOf(dev->freeBytes() * 3, 6));
    EXPECT_FALSE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    EXPECT_TRUE(sameBytes(readFile(dev->root() + "/a.fup"), old));
    EXPECT_EQ(dev->files(), std::set<std::string>{"a.fup"});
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

TEST_P(CopyOnDevice, SourceOnFullDeviceIsNeverRemoved)
{
    // Started in the device's folder, or through a link to the file there, on a device
    // too full for a second copy: making room by removing the old file would remove the
    // only copy of the firmware.
    auto dev = mount(2);
    if (!dev->ok())
        return;
    const std::string only = bytesOf(dev->freeBytes() * 6 / 10, 10);
    writeFile(dev->root() + "/a.fup", only);
    ASSERT_EQ(::symlink((dev->root() + "/a.fup").c_str(), (dev->source() + "/a.fup").c_str()), 0);
    for (const std::string& from : {dev->root() + "/a.fup", dev->source() + "/a.fup"}) {
        EXPECT_FALSE(copyFirmware(utf8(from), utf8(dev->root() + "/a.fup"))) << from;
        EXPECT_TRUE(sameBytes(readFile(dev->root() + "/a.fup"), only)) << from;
        EXPECT_EQ(dev->files(), (std::set<std::string>{"a.fup"})) << from;
    }
}

// Sectors read from the block device with number `device` so far (its sysfs stat, field 3).
unsigned long long sectorsRead(dev_t device)
{
    std::ifstream stat("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device))
                       + "/stat");
    unsigned long long ios = 0, merges = 0, sectors = 0;
    stat >> ios >> merges >> sectors;
    return stat ? sectors : 0;
}

TEST_P(CopyOnDevice, ReadBackReachesTheDevice)
{
    // The comparison proves something only when the bytes come from the device itself:
    // under exfat-fuse the daemon reads the block device's own cache, which a dropped FUSE
    // page does not empty. Writing reads no data, so the device's read counter shows the
    // read-back.
    auto dev = mount(16);
    if (!dev->ok())
        return;
    struct stat root;
    ASSERT_EQ(::stat(dev->root().c_str(), &root), 0);
    ASSERT_NE(major(root.st_dev), 0u) << "the filesystem's device number names no block device";
    const std::string data = bytesOf(2 * 1024 * 1024, 14);
    writeFile(dev->source() + "/a.fup", data);
    const unsigned long long before = sectorsRead(root.st_dev);
    EXPECT_TRUE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    const unsigned long long read = sectorsRead(root.st_dev) - before;
    EXPECT_GE(read * 512, data.size()) << read << " sectors read from the device during the copy";
    EXPECT_TRUE(sameBytes(readFile(dev->root() + "/a.fup"), data));
}

TEST(CopyLeftovers, CleanUpOpensNoNode)
{
    // Device nodes and a FIFO named like the copy's leftovers on an ext4 device mounted
    // without nodev: opening a node can act (a watchdog arms, a tape rewinds), so none is
    // opened (inotify sees every open), and all stay.
    const std::string why = whyNoDevices();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    auto dev = std::make_unique<MountedImage>("ext4", 8, false);
    ASSERT_TRUE(dev->ok());
    struct stat root;
    ASSERT_EQ(::stat(dev->root().c_str(), &root), 0);
    const std::vector<std::string> nodes{".tamo-00000000.tmp", ".tamo-00000001.tmp", ".tamo-00000002.tmp",
                                         ".tamo-00000003.part"};
    ASSERT_EQ(::mknod((dev->root() + "/" + nodes[0]).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); // as /dev/null
    ASSERT_EQ(::mknod((dev->root() + "/" + nodes[1]).c_str(), S_IFBLK | 0600, root.st_dev), 0);   // the device
    ASSERT_EQ(::mkfifo((dev->root() + "/" + nodes[2]).c_str(), 0644), 0);
    ASSERT_EQ(::mknod((dev->root() + "/" + nodes[3]).c_str(), S_IFCHR | 0666, makedev(1, 5)), 0); // as /dev/zero
    writeFile(dev->root() + "/.tamo-0000000a.tmp", "a real leftover");
    writeFile(dev->source() + "/a.fup", firmware);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dev->root().c_str(), IN_OPEN), 0);
    EXPECT_TRUE(copyFirmware(utf8(dev->source() + "/a.fup"), utf8(dev->root() + "/a.fup")));
    std::set<std::string> opened;
    alignas(inotify_event) char events[64 * 1024];
    ssize_t got;
    while ((got = ::read(watch, events, sizeof events)) > 0)
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0)
                opened.insert(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    for (const std::string& node : nodes)
        EXPECT_EQ(opened.count(node), 0u) << node << " was opened";
    EXPECT_EQ(dev->files(), (std::set<std::string>{"a.fup", nodes[0], nodes[1], nodes[2], nodes[3]}));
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

// ---------------------------------------------------------------------------------------
// On a FUSE device of our own that misbehaves on purpose (tests/tools/faulty_fs.py). It
// keeps its cached pages across a reopen, as a block device does, so only a read-back
// that drops them sees what it stored.

std::string whyNoFaultyDevice()
{
    const std::string why = tamo_test::whyNoPrivateMounts();
    if (!why.empty())
        return why;
    if (::access("/dev/fuse", F_OK) != 0)
        return "no /dev/fuse";
    if (run("/usr/bin/python3 -c 'import fusepy'") != 0)
        return "python3-fusepy not installed";
    return {};
}

class FaultyDevice {
public:
    explicit FaultyDevice(const std::vector<std::string>& faults)
    {
        backing_ = dir_.path() + "/backing";
        root_ = dir_.path() + "/mnt";
        ::mkdir(backing_.c_str(), 0755);
        ::mkdir(root_.c_str(), 0755);
        std::vector<std::string> args{"/usr/bin/python3", TAMO_FAULTY_FS, backing_, root_};
        args.insert(args.end(), faults.begin(), faults.end());
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 1000 && daemon_ > 0 && !mounted(); ++i)
            ::usleep(10000);
    }

    ~FaultyDevice()
    {
        int status;
        if (daemon_ > 0 && ::waitpid(daemon_, &status, WNOHANG) == 0) {
            release();  // a stalled write would hold up its end
            ::kill(daemon_, SIGTERM);
            for (int i = 0; i < 500 && ::waitpid(daemon_, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::kill(daemon_, 0) == 0) {
                ::kill(daemon_, SIGKILL);
                ::waitpid(daemon_, &status, 0);
            }
        }
        // A device that vanished leaves its dead mount behind.
        if (mounted())
            ::umount2(root_.c_str(), MNT_DETACH);
    }

    bool mounted() const
    {
        std::ifstream info("/proc/self/mountinfo");
        std::string line;
        while (std::getline(info, line))
            if (line.find(" " + root_ + " ") != std::string::npos)
                return true;
        return false;
    }

    // A device stalled by --stall-after answers again.
    void release() const
    {
        if (daemon_ > 0)
            ::kill(daemon_, SIGUSR1);
    }

    const std::string& root() const { return root_; }
    const std::string& source() const { return dir_.path(); }
    // What the device stored, read past it.
    const std::string& stored() const { return backing_; }

private:
    TempDir dir_;
    std::string backing_, root_;
    pid_t daemon_ = -1;
};

struct FaultCase {
    const char* what;
    std::vector<std::string> faults;
    bool copied;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.what;
}

// A table of cases that each mount the FUSE device.
template <class Case>
class OnFaultyDevice : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const std::string why = whyNoFaultyDevice();
        if (!why.empty())
            return tamo_test::setUpFailed(why);
    }
};

class CopyOnFaultyDevice : public OnFaultyDevice<FaultCase> {};

// 1 MiB: many writes and reads of the copy, the faults strike in the middle.
const std::string bigFirmware = bytesOf(1024 * 1024 + 3, 11);

TEST_P(CopyOnFaultyDevice, VerdictMatchesWhatTheDeviceStored)
{
    const FaultCase& c = GetParam();
    FaultyDevice dev(c.faults);
    ASSERT_TRUE(dev.mounted());
    writeFile(dev.source() + "/a.fup", bigFirmware);

    EXPECT_EQ(copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup")), c.copied);

    const auto stored = entries(dev.stored());
    if (c.copied) {
        EXPECT_TRUE(sameBytes(readFile(dev.stored() + "/a.fup"), bigFirmware));
        EXPECT_EQ(stored, (std::set<std::string>{"a.fup"}));
    } else {
        EXPECT_EQ(stored.count("a.fup"), 0u) << "a file under the firmware's name";
        // A device gone mid-copy can't be told to remove the temporary; any other can.
        for (const std::string& name : stored)
            EXPECT_TRUE(c.faults[0] == "--vanish-after" && name[0] == '.') << "left on the device: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyOnFaultyDevice,
                         ::testing::Values(FaultCase{"healthy", {}, true},
                                           FaultCase{"slow_USB2", {"--bandwidth", "4000000"}, true},
                                           FaultCase{"write_EIO", {"--eio-after", "300000"}, false},
                                           FaultCase{"fsync_EIO", {"--fsync-eio"}, false},
                                           FaultCase{"full", {"--enospc-after", "300000"}, false},
                                           FaultCase{"stores_wrong_bytes", {"--corrupt"}, false},
                                           FaultCase{"vanishes", {"--vanish-after", "300000"}, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The old firmware replaced in its three steps (docs/copy.md, step 6), the device failing
// the flush of each in turn: the old firmware under the name, or the new one (the old one
// then still set aside), never a part.
struct ReplaceCase {
    const char* what;
    int failingFsync; // the first fsync of a file the device fails (1: the new file's own)
    bool copied;
    const char* underTheName; // "old" or "new"
    bool oldSetAside;         // the old firmware left under a set-aside name
};

void PrintTo(const ReplaceCase& c, std::ostream* os)
{
    *os << c.what;
}

class CopyOverOldOnFaultyDevice : public OnFaultyDevice<ReplaceCase> {};

TEST_P(CopyOverOldOnFaultyDevice, NameHoldsOldOrNew)
{
    const ReplaceCase& c = GetParam();
    FaultyDevice dev(c.failingFsync == 0 ? std::vector<std::string>{}
                                         : std::vector<std::string>{"--fsync-eio-from", std::to_string(c.failingFsync)});
    ASSERT_TRUE(dev.mounted());
    const std::string old = bytesOf(300000, 16);
    writeFile(dev.stored() + "/a.fup", old);
    writeFile(dev.source() + "/a.fup", bigFirmware);

    EXPECT_EQ(copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup")), c.copied);

    EXPECT_TRUE(sameBytes(readFile(dev.stored() + "/a.fup"), std::string(c.underTheName) == "old" ? old : bigFirmware))
        << "under the name: not the " << c.underTheName << " firmware";
    std::set<std::string> others = entries(dev.stored());
    others.erase("a.fup");
    ASSERT_EQ(others.size(), c.oldSetAside ? 1u : 0u) << "left on the device: " << others.size() << " files";
    if (c.oldSetAside) {
        const std::string aside = *others.begin();
        EXPECT_TRUE(isCopyTemporaryName(aside) && aside.size() > 4 && aside.compare(aside.size() - 4, 4, ".old") == 0)
            << aside;
        EXPECT_TRUE(sameBytes(readFile(dev.stored() + "/" + aside), old));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, CopyOverOldOnFaultyDevice,
    ::testing::Values(ReplaceCase{"healthy", 0, true, "new", false},
                      ReplaceCase{"new_file_flush_fails", 1, false, "old", false},
                      ReplaceCase{"set_aside_flush_fails_old_put_back", 2, false, "old", false},
                      ReplaceCase{"name_flush_fails_new_named_old_aside", 3, false, "new", true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CopyOnLyingDevice, NoRoomWhileReportingRoomKeepsTheOldFirmware)
{
    // The device refuses the data for want of room, yet reports room for the whole file:
    // the old firmware is not what stands in the way, and removing it would only leave the
    // device without any.
    const std::string why = whyNoFaultyDevice();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    FaultyDevice dev({"--enospc-after", "300000"});
    ASSERT_TRUE(dev.mounted());
    const std::string old = bytesOf(100000, 15);
    writeFile(dev.stored() + "/a.fup", old);
    writeFile(dev.source() + "/a.fup", bigFirmware);
    struct statvfs space;
    ASSERT_EQ(::statvfs(dev.root().c_str(), &space), 0);
    ASSERT_GT(static_cast<unsigned long long>(space.f_bavail) * space.f_frsize, 10 * bigFirmware.size());
    EXPECT_FALSE(copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup")));
    EXPECT_TRUE(sameBytes(readFile(dev.stored() + "/a.fup"), old));
    EXPECT_EQ(entries(dev.stored()), std::set<std::string>{"a.fup"});
}

// A device that stops answering mid-copy: the window gives the copy up after a while and
// shows its verdict. Whatever the device does later, the copy must not put anything under
// the firmware's name: the verdict shown is final.
TEST(CopyWatch, GivenUpWhileStalledTheNameIsNeverTaken)
{
    const std::string why = whyNoFaultyDevice();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    FaultyDevice dev({"--stall-after", "1500000"});
    ASSERT_TRUE(dev.mounted());
    const std::string big = bytesOf(3 * 1024 * 1024 + 5, 13);
    writeFile(dev.source() + "/a.fup", big);
    Copy_Watch watch;
    std::atomic<int> copied{-1};
    std::thread worker([&] { copied = copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup"), &watch); });

    // Progress is reported while the device answers, and stops when it stalls.
    std::uint64_t seen = 0;
    int still = 0;
    for (int i = 0; i < 400 && still < 10; ++i) {
        ::usleep(50000);
        const std::uint64_t now = watch.progress();
        still = now == seen && now > 0 ? still + 1 : 0;
        seen = now;
    }
    EXPECT_GE(seen, 1u) << "no progress reported before the stall";
    EXPECT_EQ(copied.load(), -1) << "the copy ended although the device stalled";
    EXPECT_TRUE(watch.giveUp());

    dev.release();
    worker.join();
    EXPECT_EQ(copied.load(), 0);
    // Given up, the copy touches the device no more: its temporary stays for the next
    // run's clean-up, which removes it.
    const auto left = entries(dev.stored());
    EXPECT_EQ(left.count("a.fup"), 0u) << "the name taken";
    for (const std::string& name : left)
        EXPECT_EQ(name.rfind(".tamo-", 0), 0u) << "left on the device: " << name;
    EXPECT_TRUE(copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup")));
    EXPECT_EQ(entries(dev.stored()), std::set<std::string>{"a.fup"}) << "the leftover not cleaned up";
}

TEST(CopyWatch, CopyNotGivenUpEndsAsWithoutAWatch)
{
    const std::string why = whyNoFaultyDevice();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    FaultyDevice dev({"--stall-after", "300000"});
    ASSERT_TRUE(dev.mounted());
    writeFile(dev.source() + "/a.fup", bigFirmware);
    Copy_Watch watch;
    std::atomic<int> copied{-1};
    std::thread worker([&] { copied = copyFirmware(utf8(dev.source() + "/a.fup"), utf8(dev.root() + "/a.fup"), &watch); });
    ::usleep(500000);
    dev.release(); // a device that answers again before anyone gave up on it
    worker.join();
    EXPECT_EQ(copied.load(), 1);
    EXPECT_TRUE(sameBytes(readFile(dev.stored() + "/a.fup"), bigFirmware));
    EXPECT_FALSE(watch.giveUp()) << "the name was taken: nothing left to give up";
}

TEST(CopyWatch, SlowBlockDeviceMovesTheWatchEveryPiece)
{
    // ext4 on a loop device whose image lies on a store that takes 64 kB/s: the copy's data
    // would all reach the page cache at once, and one flush of the whole file would show
    // nothing for as long as the store takes it all (16 s here; a 4 MiB firmware on a
    // 100 kB/s stick, 40 s: called stuck). Pushed piece by piece behind the writes, the
    // watch moves every piece (256 KiB, 4 s here).
    const std::string why = whyNoFaultyDevice();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    const std::string devices = whyNoDevices();
    if (!devices.empty())
        return tamo_test::setUpFailed(devices);
    FaultyDevice store({"--bandwidth", "64000"});
    ASSERT_TRUE(store.mounted());
    ASSERT_EQ(run("truncate -s 8M " + shellQuote(store.stored() + "/disk.img")), 0);
    ASSERT_EQ(run("mkfs.ext4 -q -F -O ^has_journal -m 0 " + shellQuote(store.stored() + "/disk.img")), 0);
    TempDir mountPoint;
    std::string loop;
    ASSERT_EQ(run("losetup --find --show " + shellQuote(store.root() + "/disk.img"), &loop), 0);
    loop.erase(loop.find_last_not_of("\n") + 1);
    const bool mounted = run("mount -t ext4 " + shellQuote(loop) + " " + shellQuote(mountPoint.path())) == 0;
    run("losetup --detach " + shellQuote(loop)); // goes with the mount
    ASSERT_TRUE(mounted);
    const std::string data = bytesOf(1024 * 1024, 16);
    writeFile(store.source() + "/a.fup", data);

    Copy_Watch watch;
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread window([&] {
        std::uint64_t seen = watch.progress();
        auto since = std::chrono::steady_clock::now();
        while (!done) {
            ::usleep(20000);
            const auto now = std::chrono::steady_clock::now();
            if (watch.progress() != seen) {
                seen = watch.progress();
                since = now;
            }
            longest = std::max(longest, std::chrono::duration<double>(now - since).count());
        }
    });
    const bool copied = copyFirmware(utf8(store.source() + "/a.fup"), utf8(mountPoint.path() + "/a.fup"), &watch);
    done = true;
    window.join();
    ::umount2(mountPoint.path().c_str(), MNT_DETACH);
    EXPECT_TRUE(copied);
    EXPECT_EQ(watch.storedBytes(), data.size());
    // Two pieces at the store's speed, and slack for a loaded machine; the whole file
    // would take 16 s.
    EXPECT_LT(longest, 11.0) << "the device took data, yet the watch stood still that long";
}

TEST(FaultyDeviceItself, ServesItsCacheAcrossReopen)
{
    // What makes the read-back test above mean something: on this device a file written,
    // closed and opened again reads back as written, although the device stored other
    // bytes. A read-back that is answered from the cache passes a lying device.
    const std::string why = whyNoFaultyDevice();
    if (!why.empty())
        return tamo_test::setUpFailed(why);
    FaultyDevice dev({"--corrupt"});
    ASSERT_TRUE(dev.mounted());
    writeFile(dev.root() + "/x", firmware);
    EXPECT_TRUE(sameBytes(readFile(dev.root() + "/x"), firmware));
    EXPECT_FALSE(sameBytes(readFile(dev.stored() + "/x"), firmware));
}

// The source changes while the copy runs on a slow device: a download still writing it,
// or a user replacing it. Whatever the copy took, it is not a file anyone chose.
struct ChangeCase {
    const char* what;
    std::function<void(const std::string& path)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.what;
}

class SourceChangesDuringCopy : public OnFaultyDevice<ChangeCase> {};

TEST_P(SourceChangesDuringCopy, IsAFailedCopy)
{
    // 2 MB at 4 MB/s: half a second of writing, as much of reading back.
    FaultyDevice dev({"--bandwidth", "4000000"});
    ASSERT_TRUE(dev.mounted());
    const std::string path = dev.source() + "/a.fup";
    writeFile(path, bytesOf(2000000, 12));
    std::thread changer([&] {
        // Once the copy's temporary is on the device, the source is open and being read.
        for (int i = 0; i < 500 && entries(dev.stored()).empty(); ++i)
            ::usleep(10000);
        GetParam().change(path);
    });
    const bool copied = copyFirmware(utf8(path), utf8(dev.root() + "/a.fup"));
    changer.join();
    EXPECT_FALSE(copied);
    EXPECT_EQ(entries(dev.stored()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SourceChangesDuringCopy,
    ::testing::Values(ChangeCase{"grows", [](const std::string& p) {
                                     std::ofstream(p, std::ios::binary | std::ios::app) << "more";
                                 }},
                      ChangeCase{"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 1000); }},
                      ChangeCase{"rewritten_in_place", [](const std::string& p) {
                                     std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
                                     f.seekp(1900000);
                                     f << "x";
                                 }}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace

int main(int argc, char** argv)
{
    // File names reach the copy as wxString and leave it in the locale's encoding.
    std::setlocale(LC_ALL, "C.UTF-8");
    // Run through sudo, the copy would read every source as sudo's user, from folders made
    // for root; the cases that are about whose rights it reads with set these themselves.
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    ::testing::InitGoogleTest(&argc, argv);
    return tamo_test::runAllTests();
}
