// What the Linux backends share for reading the kernel's files: a descriptor that closes
// itself, the one decimal parser, and whole reads of sysfs attributes and /proc tables.
#ifndef TAMO_COMPAT_LINUX_LINUX_FILES_H
#define TAMO_COMPAT_LINUX_LINUX_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamo::files {

// An open descriptor (a file, a folder), closed when it goes or is replaced.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes it now; false when the close reported an error (some filesystems, FUSE ones
    // among them, report a late write error only there).
    bool close();
    // Hands the descriptor over to the caller, who closes it.
    int release();

private:
    int fd_;
};

// A decimal number of digits only (no sign, no blanks) that is at most `max`.
bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value);
// The same for a number that fits an unsigned int.
bool parseDecimal(std::string_view text, unsigned& value);

// A device number as sysfs "dev" attributes and the mount table write it ("8:17", blanks
// around it allowed); false when it is not major:minor.
bool parseDevNumbers(std::string_view text, unsigned& major, unsigned& minor);

// `text` without the blanks (space, tab, newline, carriage return, NUL) sysfs and the
// kernel's tables leave around values.
std::string_view trimBlanks(std::string_view text);

// A sysfs attribute, relative to the open folder `dir`; nothing when it cannot be read.
// sysfs hands an attribute (at most a page) over in one read, so a read that does not fill
// the buffer is taken as the whole.
std::optional<std::string> readAttribute(int dir, const char* path);

// What is left to read of the open file `fd`, read to its end (as /proc files need: they
// come in pieces) into `text`, whose room is reused; false when a read fails.
bool readToEnd(int fd, std::string& text);

// The file at `path` (relative to `dir`, or AT_FDCWD) read to its end.
std::optional<std::string> readFile(int dir, const char* path);

// The names in a folder (relative to `dir`), sorted; "." and ".." left out. None when it
// cannot be opened.
std::vector<std::string> listNames(int dir, const char* path);

} // namespace tamo::files

#endif // TAMO_COMPAT_LINUX_LINUX_FILES_H
