#include "linux_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace tamo::files {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

bool Descriptor::close()
{
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

int Descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    if (text.empty())
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (result > (max - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool parseDecimal(std::string_view text, unsigned& value)
{
    std::uint64_t wide = 0;
    if (!parseDecimal(text, UINT_MAX, wide))
        return false;
    value = static_cast<unsigned>(wide);
    return true;
}

bool parseDevNumbers(std::string_view text, unsigned& major, unsigned& minor)
{
    text = trimBlanks(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    return parseDecimal(text.substr(0, colon), major) && parseDecimal(text.substr(colon + 1), minor);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// Reads `fd` from where it stands; with `oneRead`, a read that does not fill the buffer
// ends it. The text replaces what `text` held, read straight into it, which grows to what the file's size
// promises (nothing, for a /proc file: it grows as the text comes).
bool readFrom(int fd, bool oneRead, std::string& text)
{
    std::size_t used = 0;
    std::size_t want = 4096;
    struct stat info;
    if (!oneRead && ::fstat(fd, &info) == 0 && info.st_size > 0)
        want = static_cast<std::size_t>(info.st_size) + 1; // one more: the read that sees the end
    for (;;) {
        if (text.size() - used < want)
            text.resize(used + want);
        const ssize_t got = ::read(fd, &text[used], text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        const std::size_t room = text.size() - used;
        used += static_cast<std::size_t>(got);
        if (got == 0 || (oneRead && static_cast<std::size_t>(got) < room)) {
            text.resize(used);
            return true;
        }
        want = std::max<std::size_t>(4096, used);
    }
}

std::optional<std::string> openAndRead(int dir, const char* path, bool oneRead)
{
    Descriptor file(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file.valid() || !readFrom(file.get(), oneRead, text))
        return std::nullopt;
    return text;
}

} // namespace

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> readAttribute(int dir, const char* path)
{
    // A pass reads a few attributes per disk, five times a second: they are opened
    // relative to an open folder, with no walk down from the root each time.
    return openAndRead(dir, path, true);
}

bool readToEnd(int fd, std::string& text)
{
    return readFrom(fd, false, text);
}

std::optional<std::string> readFile(int dir, const char* path)
{
    return openAndRead(dir, path, false);
}

std::vector<std::string> listNames(int dir, const char* path)
{
    std::vector<std::string> names;
    const int fd = ::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(stream); // closes fd as well
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tamo::files
