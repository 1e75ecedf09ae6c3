// Reads a top-level window of another process from outside, through the plain Win32
// calls a screen reader would use, and prints what it finds as UTF-8 lines:
//
//   probe dump  TITLE     window   <visible 0|1>
//                         icon     <width>x<height> | present | none
//                         child    <class> <text>        (one line per child window)
//   probe close TITLE     posts WM_CLOSE to the window
//
// Texts are escaped so that each item stays on one line: \\ \n \r \t.
// Exit status: 0 done, 3 no top-level window with that title, 2 usage.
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

void printIcon(HWND w)
{
    HICON icon = reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, ICON_BIG, 0));
    ICONINFO info;
    BITMAP bm;
    if (!icon)
        icon = reinterpret_cast<HICON>(GetClassLongPtrW(w, GCLP_HICON));
    if (!icon) {
        std::printf("icon\tnone\n");
        return;
    }
    // Wine keeps an icon's pixels in the process that made it: another process sees
    // the handle but cannot look inside.
    if (!GetIconInfo(icon, &info)) {
        std::printf("icon\tpresent\n");
        return;
    }
    HBITMAP shape = info.hbmColor ? info.hbmColor : info.hbmMask;
    if (GetObjectW(shape, sizeof bm, &bm) == 0) {
        std::printf("icon\tunreadable\n");
    } else {
        // A monochrome icon keeps image and mask one above the other in its mask bitmap.
        const LONG height = info.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
        std::printf("icon\t%ldx%ld\n", static_cast<long>(bm.bmWidth), static_cast<long>(height));
    }
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    if (info.hbmMask)
        DeleteObject(info.hbmMask);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const std::wstring command = argv[1];
    HWND w = FindWindowW(nullptr, argv[2]);
    if (!w)
        return 3;
    if (command == L"dump") {
        std::printf("window\t%d\n", IsWindowVisible(w) ? 1 : 0);
        printIcon(w);
        EnumChildWindows(w, printChild, 0);
    } else if (command == L"close") {
        PostMessageW(w, WM_CLOSE, 0, 0);
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
