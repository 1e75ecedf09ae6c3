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
//   probe layout TITLE POINTS
//                         client   <left> <top> <width> <height>   as geometry
//                         control  <class> <left> <top> <width> <height> <text width> <text height> <text>
//                                  (one line per child window, rectangles in screen pixels; the
//                                  text's extent as a static control draws it, in the system's
//                                  message font at POINTS points for the window's DPI: the font
//                                  the program's labels have. Another process's font handle
//                                  cannot be read, so the font is made here the same way.)
//   probe close-at TITLE TEXT
//                         waits (up to 60 s) until a child's text is exactly TEXT, then
//                         posts WM_CLOSE at once: a close that follows a status line by
//                         milliseconds, not by the start-up time of another probe
//
// Texts are escaped so that each item stays on one line: \\ \n \r \t.
// Exit status: 0 done, 3 no top-level window with that title (or TEXT never came), 5 the
// font could not be made or a text not measured (layout), 2 usage.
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

// The window's client area on the screen, as a "client" line; false when it has none.
bool printClient(HWND w)
{
    RECT r;
    if (!GetClientRect(w, &r))
        return false;
    POINT origin = {0, 0};
    ClientToScreen(w, &origin);
    OffsetRect(&r, origin.x, origin.y);
    printRect("client", r);
    return true;
}

// The window's DPI; 0 when the system cannot say (before Windows 10 1607: looked up, so the
// probe starts on any system).
UINT windowDpi(HWND w)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
    const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void (*)()>(proc));
    return getDpi ? getDpi(w) : 0u;
}

int geometry(HWND w)
{
    if (!printClient(w))
        return 3;
    std::printf("dpi\t%u\n", windowDpi(w));
    EnumChildWindows(w, printChildRect, 0);
    return 0;
}

// How large the control's text is when drawn in `dc`'s font, the way a static control draws
// it (line breaks, tabs, "&&" for "&" unless it shows prefixes as they are).
bool textExtent(HDC dc, HWND control, const std::wstring& text, SIZE& extent)
{
    RECT r = {0, 0, 0, 0};
    UINT format = DT_CALCRECT | DT_EXPANDTABS;
    if (GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX)
        format |= DT_NOPREFIX;
    const bool measured = text.empty() || DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format) != 0;
    extent.cx = r.right - r.left;
    extent.cy = r.bottom - r.top;
    return measured;
}

struct Layout {
    HDC dc;
    bool measured;
};

BOOL CALLBACK printControl(HWND child, LPARAM param)
{
    Layout& layout = *reinterpret_cast<Layout*>(param);
    RECT r;
    SIZE extent = {0, 0};
    const std::wstring text = windowText(child);
    if (!GetWindowRect(child, &r) || !textExtent(layout.dc, child, text, extent)) {
        layout.measured = false;
        return TRUE;
    }
    std::printf("control\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\n", escaped(className(child)).c_str(),
                static_cast<long>(r.left), static_cast<long>(r.top), static_cast<long>(r.right - r.left),
                static_cast<long>(r.bottom - r.top), static_cast<long>(extent.cx), static_cast<long>(extent.cy),
                escaped(text).c_str());
    return TRUE;
}

int layout(HWND w, int points)
{
    if (!printClient(w))
        return 3;
    NONCLIENTMETRICSW metrics;
    metrics.cbSize = sizeof metrics;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        return 5;
    int dpi = static_cast<int>(windowDpi(w));
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
    }
    LOGFONTW description = metrics.lfMessageFont;
    description.lfHeight = -MulDiv(points, dpi, 72);
    description.lfWidth = 0;
    const HFONT font = CreateFontIndirectW(&description);
    HDC dc = CreateCompatibleDC(nullptr);
    Layout found = {dc, font != nullptr && dc != nullptr};
    if (found.measured) {
        const HGDIOBJ was = SelectObject(dc, font);
        EnumChildWindows(w, printControl, reinterpret_cast<LPARAM>(&found));
        SelectObject(dc, was);
    }
    if (font)
        DeleteObject(font);
    if (dc)
        DeleteDC(dc);
    return found.measured ? 0 : 5;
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
    if (argc == 4 && std::wstring(argv[1]) == L"layout") {
        SetProcessDPIAware();
        HWND w = FindWindowW(nullptr, argv[2]);
        const int status = w ? layout(w, _wtoi(argv[3])) : 3;
        std::fflush(stdout);
        return status;
    }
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
