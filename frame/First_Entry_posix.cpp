#include "frame/First_Entry.h"

#include <wx/filefn.h>

#include <string>
#include <wctype.h>
#include <locale.h>

namespace {

// Upper-cases one UTF-16 unit by the Unicode simple case mapping, whatever the program's
// locale: a technician's language must not change which firmware is taken. Surrogates
// stay as they are, as in NTFS's table. Without the C.UTF-8 locale only ASCII is mapped.
char16_t upcase(char16_t unit)
{
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return unit;
    if (unicode != static_cast<locale_t>(0)) {
        const wint_t upper = towupper_l(static_cast<wint_t>(unit), unicode);
        return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
    }
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

std::u16string utf16(const wxString& name)
{
    std::u16string out;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUint32 code = (*it).GetValue();
        if (code > 0xFFFF) {
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// NTFS's order: upper-cased units first; names that differ only in case (which one NTFS
// folder cannot hold, a Linux one can) by their units as they are, so the choice is
// always the same.
bool listedBefore(const std::u16string& a, const std::u16string& b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const char16_t ua = upcase(a[i]);
        const char16_t ub = upcase(b[i]);
        if (ua != ub)
            return ua < ub;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

wxString upcased(const wxString& text)
{
    wxString out;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUint32 code = (*it).GetValue();
        out += code > 0xFFFF ? wxUniChar(code) : wxUniChar(static_cast<wxUint32>(upcase(static_cast<char16_t>(code))));
    }
    return out;
}

} // namespace

wxString firstEntry(wxDir& dir, const wxString& filespec, int flags)
{
    // The Windows program's listing matches the pattern without regard to case (it
    // upper-cases both the name and the pattern before comparing): "UPDATE.FUP", a common
    // spelling on FAT sticks, is firmware there and must be here. The folder is listed
    // whole (hidden entries and "." / ".." still left out by the flags) and matched so.
    const wxString pattern = upcased(filespec);
    wxString first;
    std::u16string firstUnits;
    wxString name;
    for (bool more = dir.GetFirst(&name, wxEmptyString, flags); more; more = dir.GetNext(&name)) {
        if (!pattern.empty() && !wxMatchWild(pattern, upcased(name), false))
            continue;
        const std::u16string units = utf16(name);
        if (first.empty() || listedBefore(units, firstUnits)) {
            first = name;
            firstUnits = units;
        }
    }
    return first;
}
