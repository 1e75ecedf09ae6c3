// The names the Windows copy uses (see Copy_Files_msw.h).
#include "copy/Copy_Files_msw.h"

using namespace copy_msw;

namespace {

constexpr wchar_t tempSuffix[] = L".tmp";
constexpr wchar_t formerSuffix[] = L".part";
constexpr size_t temporaryPrefixLength = sizeof temporaryPrefix / sizeof temporaryPrefix[0] - 1;
constexpr size_t tempDigits = 8;

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace

bool copy_msw::isTemporaryName(const std::wstring& name)
{
    if (name.compare(0, temporaryPrefixLength, temporaryPrefix) != 0
        || name.size() <= temporaryPrefixLength + tempDigits)
        return false;
    const std::wstring suffix = name.substr(temporaryPrefixLength + tempDigits);
    if (suffix != tempSuffix && suffix != formerSuffix)
        return false;
    for (size_t i = temporaryPrefixLength; i < temporaryPrefixLength + tempDigits; ++i) {
        const wchar_t c = name[i];
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
            return false;
    }
    return true;
}

std::wstring copy_msw::temporaryName(unsigned attempt)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::uint64_t x = static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t(GetCurrentProcessId()) << 32)
                    ^ (std::uint64_t(GetCurrentThreadId()) << 16) ^ attempt;
    // splitmix64's finaliser: neighbouring inputs give unrelated names.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    const std::uint32_t value = static_cast<std::uint32_t>(x ^ (x >> 31));
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring name(temporaryPrefix);
    for (int shift = 28; shift >= 0; shift -= 4)
        name += digits[(value >> shift) & 0xf];
    return name + tempSuffix;
}

// "E:" followed directly by the name would
// name the file in drive E:'s current directory, which a console or a shortcut can have
// left in a subfolder: the device wants the file in its root, so such a name is taken
// from the root.
bool copy_msw::splitDestination(std::wstring destination, std::wstring& folder, std::wstring& name)
{
    if (startsWithDriveId(destination) && (destination.size() == 2 || !isSeparator(destination[2])))
        destination.insert(2, 1, L'\\');
    const std::wstring::size_type cut = destination.find_last_of(L"\\/");
    folder = cut == std::wstring::npos ? std::wstring() : destination.substr(0, cut + 1);
    name = cut == std::wstring::npos ? destination : destination.substr(cut + 1);
    return !name.empty() && name != L"." && name != L".." && name.find(L':') == std::wstring::npos;
}

