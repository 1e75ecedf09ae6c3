#include "frame/Shown_Name.h"

namespace {

// Where the library keeps a byte of a file name that is not valid UTF-8: U+100000 plus the
// byte's value.
constexpr wxUint32 kInvalidByteFirst = 0x100000;
constexpr wxUint32 kInvalidByteLast = 0x1000FF;

}  // namespace

wxString shownName(const wxString& name)
{
    wxString shown;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUniChar c = *it;
        const wxUint32 code = c.GetValue();
        if (code < 0x20)
            shown += wxUniChar(0x2400 + code); // the control pictures: U+240A for a newline
        else if (code == 0x7F)
            shown += wxUniChar(0x2421);
        else if ((code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029
                 || (code >= kInvalidByteFirst && code <= kInvalidByteLast))
            shown += wxUniChar(0xFFFD);
        else
            shown += c;
    }
    return shown;
}
