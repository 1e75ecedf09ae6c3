// The names of the copy's temporaries (see Copy_Names.h).
#include "copy/Copy_Names.h"

#include <algorithm>

const char copyTemporaryPrefix[] = ".tamo-";

namespace {

const std::string suffix = ".tmp";
const std::string setAsideSuffix = ".old";
// Still recognised by isCopyTemporaryName, though copyTemporaryName makes no such names.
const std::string formerSuffix = ".part";
const std::string::size_type digits = 8;

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

bool isCopyTemporaryName(const std::string& name)
{
    const std::string prefix(copyTemporaryPrefix);
    if (name.size() <= prefix.size() + digits || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string end = name.substr(prefix.size() + digits);
    return (end == suffix || end == setAsideSuffix || end == formerSuffix)
        && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.begin() + static_cast<std::ptrdiff_t>(prefix.size() + digits), isLowerHex);
}

namespace {

// ".tamo-", 8 hex digits from `seed`, then `end`.
std::string hiddenName(std::uint64_t seed, const std::string& end)
{
    // splitmix64's finaliser.
    seed = (seed ^ (seed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    seed = (seed ^ (seed >> 27)) * 0x94d049bb133111ebULL;
    seed ^= seed >> 31;
    static const char hex[] = "0123456789abcdef";
    std::string name(copyTemporaryPrefix);
    for (std::string::size_type i = 0; i < digits; ++i, seed >>= 4)
        name += hex[seed & 0xF];
    return name + end;
}

} // namespace

std::string copyTemporaryName(std::uint64_t seed)
{
    return hiddenName(seed, suffix);
}

std::string copySetAsideName(std::uint64_t seed)
{
    return hiddenName(seed, setAsideSuffix);
}
