// The Windows copy's names (see Copy_Names_msw.h).
#include "copy/Copy_Names_msw.h"

namespace {

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace

bool copy_msw::startsWithDriveId(const std::wstring& path)
{
    return path.size() >= 2 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))
        && path[1] == L':';
}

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

bool copy_msw::asciiName(const std::wstring& listed, std::string& name)
{
    name.clear();
    for (wchar_t c : listed) {
        if (c <= 0 || c >= 0x80)
            return false;
        name += static_cast<char>(c);
    }
    return true;
}

std::wstring copy_msw::wideName(const std::string& name)
{
    return std::wstring(name.begin(), name.end());
}
