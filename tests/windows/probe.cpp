// Reads a top-level window of another process from outside, through the plain Win32
// calls a screen reader would use, and prints what it finds as UTF-8 lines:
//
//   probe dump  TITLE     window   <visible 0|1>
//                         child    <class> <text>        (one line per child window)
//   probe close TITLE     posts WM_CLOSE to the window
//   probe ping  TITLE     sends the window a message its thread must answer itself within
//                         a second (a text read does not need that thread); exit 4 if not
//   probe geometry TITLE  client   <left> <top> <width> <height>   the client area, in screen pixels
//                         dpi      <n>                  the window's DPI (0: the system cannot say)
//                         child    <class> <left> <top> <width> <height>   (one line per child window)
//   probe close-at TITLE TEXT
//                         waits (up to 60 s) until a child's text is exactly TEXT, then
//                         posts WM_CLOSE at once: a close that follows a status line by
//                         milliseconds, not by the start-up time of another probe
//
// Texts are escaped so that each item stays on one line: \\ \n \r \t.
// Exit status: 0 done, 3 no top-level window with that title (or TEXT never came), 2 usage.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& w)
{
    if (w.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string escaped(const std::wstring& w)
{
    std::string out;
    for (char c : utf8(w)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::wstring windowText(HWND w)
{
    const int len = GetWindowTextLengthW(w);
    std::wstring text(static_cast<size_t>(len) + 1, L'\0');
    const int got = GetWindowTextW(w, &text[0], len + 1);
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return text;
}

std::wstring className(HWND w)
{
    wchar_t name[256];
    const int got = GetClassNameW(w, name, 256);
    return std::wstring(name, static_cast<size_t>(got > 0 ? got : 0));
}

BOOL CALLBACK printChild(HWND child, LPARAM)
{
    std::printf("child\t%s\t%s\n", escaped(className(child)).c_str(), escaped(windowText(child)).c_str());
    return TRUE;
}

// Rectangles are read in real pixels: the probe declares itself DPI-aware, or the system
// would scale what it reports about a window of a DPI-aware program.
void printRect(const char* what, const RECT& r)
{
    std::printf("%s\t%ld\t%ld\t%ld\t%ld\n", what, static_cast<long>(r.left), static_cast<long>(r.top),
                static_cast<long>(r.right - r.left), static_cast<long>(r.bottom - r.top));
}

BOOL CALLBACK printChildRect(HWND child, LPARAM)
{
    RECT r;
    if (GetWindowRect(child, &r))
        printRect(("child\t" + escaped(className(child))).c_str(), r);
    return TRUE;
}

int geometry(HWND w)
{
    RECT r;
    if (!GetClientRect(w, &r))
        return 3;
    POINT origin = {0, 0};
    ClientToScreen(w, &origin);
    OffsetRect(&r, origin.x, origin.y);
    printRect("client", r);
    // Windows 10 1607 and later; looked up so the probe starts on any system.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
    const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void (*)()>(proc));
    std::printf("dpi\t%u\n", getDpi ? getDpi(w) : 0u);
    EnumChildWindows(w, printChildRect, 0);
    return 0;
}

struct Wanted {
    std::wstring text;
    bool seen;
};

BOOL CALLBACK findText(HWND child, LPARAM param)
{
    Wanted& want = *reinterpret_cast<Wanted*>(param);
    if (windowText(child) == want.text) {
        want.seen = true;
        return FALSE;
    }
    return TRUE;
}

// The text arrives escaped as dump prints texts (a backslash and n for a line break).
std::wstring unescaped(const std::wstring& w)
{
    std::wstring out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != L'\\' || i + 1 == w.size()) {
            out += w[i];
            continue;
        }
        const wchar_t c = w[++i];
        out += c == L'n' ? L'\n' : c == L'r' ? L'\r' : c == L't' ? L'\t' : c;
    }
    return out;
}

int closeAt(const wchar_t* title, const std::wstring& text)
{
    for (int i = 0; i < 6000; ++i) {
        HWND w = FindWindowW(nullptr, title);
        Wanted want = {text, false};
        if (w)
            EnumChildWindows(w, findText, reinterpret_cast<LPARAM>(&want));
        if (want.seen) {
            PostMessageW(w, WM_CLOSE, 0, 0);
            return 0;
        }
        Sleep(10);
    }
    return 3;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wstring(argv[1]) == L"close-at")
        return closeAt(argv[2], unescaped(argv[3]));
    if (argc != 3)
        return 2;
    SetProcessDPIAware();
    const std::wstring command = argv[1];
    HWND w = FindWindowW(nullptr, argv[2]);
    if (!w)
        return 3;
    if (command == L"dump") {
        std::printf("window\t%d\n", IsWindowVisible(w) ? 1 : 0);
        EnumChildWindows(w, printChild, 0);
    } else if (command == L"geometry") {
        const int status = geometry(w);
        std::fflush(stdout);
        return status;
    } else if (command == L"close") {
        PostMessageW(w, WM_CLOSE, 0, 0);
    } else if (command == L"ping") {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_BLOCK, 1000, &result))
            return 4;
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
