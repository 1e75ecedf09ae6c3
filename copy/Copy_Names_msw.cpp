// The Windows copy's names: the destination's parts and the temporaries' names in the
// system's wide characters (see Copy_Files_msw.h).
#include "copy/Copy_Files_msw.h"

#include "copy/Copy_Names.h"

using namespace copy_msw;

namespace {

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace

// "E:" followed directly by the name would name the file in drive E:'s current directory,
// which a console or a shortcut can have left in a subfolder: the device wants the file in
// its root, so such a name is taken from the root.
bool copy_msw::splitDestination(std::wstring destination, std::wstring& folder, std::wstring& name)
{
    if (startsWithDriveId(destination) && (destination.size() == 2 || !isSeparator(destination[2])))
        destination.insert(2, 1, L'\\');
    const std::wstring::size_type cut = destination.find_last_of(L"\\/");
    folder = cut == std::wstring::npos ? std::wstring() : destination.substr(0, cut + 1);
    name = cut == std::wstring::npos ? destination : destination.substr(cut + 1);
    return !name.empty() && name != L"." && name != L".." && name.find(L':') == std::wstring::npos;
}

// A temporary's name as the system lists it; the pattern is ASCII.
bool copy_msw::isTemporaryName(const std::wstring& name)
{
    std::string narrow;
    for (wchar_t c : name) {
        if (c <= 0 || c >= 0x80)
            return false;
        narrow += static_cast<char>(c);
    }
    return isCopyTemporaryName(narrow);
}

std::wstring copy_msw::temporaryName(unsigned attempt)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::string name = copyTemporaryName(static_cast<std::uint64_t>(counter.QuadPart)
                                               ^ (std::uint64_t(GetCurrentProcessId()) << 32)
                                               ^ (std::uint64_t(GetCurrentThreadId()) << 16) ^ attempt);
    return std::wstring(name.begin(), name.end());
}
