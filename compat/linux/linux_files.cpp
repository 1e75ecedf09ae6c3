#include "linux_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <dirent.h>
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
// ends it.
std::optional<std::string> readFrom(int fd, bool oneRead)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
        if (got == 0 || (oneRead && static_cast<std::size_t>(got) < sizeof buffer))
            return text;
    }
}

std::optional<std::string> openAndRead(int dir, const char* path, bool oneRead)
{
    Descriptor file(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    return readFrom(file.get(), oneRead);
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

std::optional<std::string> readToEnd(int fd)
{
    return readFrom(fd, false);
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
