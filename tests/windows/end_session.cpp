// Ends the Windows session for one window, with the messages in the order Windows sends
// them to a program when the user logs off or shuts down:
//
//   end_session query TITLE   WM_QUERYENDSESSION (a logoff), then WM_ENDSESSION(FALSE): the
//                             logoff was called off (by the user, or another program refused)
//   end_session end TITLE     WM_QUERYENDSESSION, then WM_ENDSESSION(TRUE) whatever the
//                             answer, as when the user signs out anyway
//
// Prints, one line each:
//   query   <1 may end | 0 refused | - no answer within 30 s>   <milliseconds it took>
//   end     <milliseconds until the window's thread was done with WM_ENDSESSION>
// Windows ends the process once WM_ENDSESSION(TRUE) has been handled; the program must have
// put its things in order by then. Exit status: 0 done, 3 no such window, 2 usage.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const UINT kQueryTimeout = 30000;
const UINT kEndTimeout = 120000;

DWORD since(DWORD start) { return GetTickCount() - start; }

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const std::wstring command = argv[1];
    if (command != L"query" && command != L"end")
        return 2;
    HWND w = FindWindowW(nullptr, argv[2]);
    if (!w)
        return 3;

    DWORD start = GetTickCount();
    DWORD_PTR mayEnd = 0;
    const LRESULT answered =
        SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kQueryTimeout, &mayEnd);
    if (answered)
        std::printf("query\t%d\t%lu\n", mayEnd ? 1 : 0, static_cast<unsigned long>(since(start)));
    else
        std::printf("query\t-\t%lu\n", static_cast<unsigned long>(since(start)));
    std::fflush(stdout);

    if (command == L"query") {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, kQueryTimeout, &ignored);
        return 0;
    }

    // The window's thread may end the process while it handles this: the call then
    // returns without an answer, which is as good as one.
    start = GetTickCount();
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, kEndTimeout, &ignored);
    std::printf("end\t%lu\n", static_cast<unsigned long>(since(start)));
    std::fflush(stdout);
    return 0;
}
