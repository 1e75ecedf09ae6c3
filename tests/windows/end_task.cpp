// Ends an updater the way Task Manager's "End process" does: TerminateProcess, with no
// message to its window and nothing the program can run first.
//
//   end_task pids TITLE   prints the process id of each visible top-level window titled
//                         exactly TITLE, one per line
//   end_task end PID      terminates that process (exit code 1) and waits for it to be gone
// Exit status: 0 done, 1 the process could not be opened or ended, 2 usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Search {
    const wchar_t* title;
};

BOOL CALLBACK listWindow(HWND window, LPARAM data)
{
    const Search* search = reinterpret_cast<const Search*>(data);
    wchar_t text[256];
    if (IsWindowVisible(window) && GetWindowTextW(window, text, 256) > 0 && std::wcscmp(text, search->title) == 0) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        std::printf("%lu\n", static_cast<unsigned long>(pid));
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const std::wstring command = argv[1];
    if (command == L"pids") {
        Search search = {argv[2]};
        EnumWindows(listWindow, reinterpret_cast<LPARAM>(&search));
        return 0;
    }
    if (command != L"end")
        return 2;
    const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == NULL)
        return 1;
    const BOOL ended = TerminateProcess(process, 1);
    if (ended)
        WaitForSingleObject(process, 10000);
    CloseHandle(process);
    return ended ? 0 : 1;
}
