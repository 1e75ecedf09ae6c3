// Reads an exe's version resource the way Explorer's Properties page does, through
// GetFileVersionInfoW and VerQueryValueW, and prints it as UTF-8 lines:
//
//   version_probe FILE    fixed      <file version a.b.c.d> <product version a.b.c.d>
//                         translation <language hex> <code page>   (one line per entry)
//                         string     <name> <value>               (for the names below)
//
// Strings are looked up in the first translation's table. A name that table lacks prints
// no line. Exit status: 0 done, 3 the file has no version resource, 2 usage.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w, size_t length)
{
    if (length == 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), &s[0], n, nullptr, nullptr);
    return s;
}

const wchar_t* const kNames[] = {L"CompanyName",      L"FileDescription", L"FileVersion",
                                 L"InternalName",     L"LegalCopyright",  L"OriginalFilename",
                                 L"ProductName",      L"ProductVersion"};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_probe FILE\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0)
        return 3;
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(argv[1], 0, size, &block[0]))
        return 3;

    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(&block[0], L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        std::printf("fixed\t%lu.%lu.%lu.%lu\t%lu.%lu.%lu.%lu\n",
                    static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                    static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                    static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                    static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)),
                    static_cast<unsigned long>(HIWORD(fixed->dwProductVersionMS)),
                    static_cast<unsigned long>(LOWORD(fixed->dwProductVersionMS)),
                    static_cast<unsigned long>(HIWORD(fixed->dwProductVersionLS)),
                    static_cast<unsigned long>(LOWORD(fixed->dwProductVersionLS)));
    }

    if (!VerQueryValueW(&block[0], L"\\VarFileInfo\\Translation", &value, &length) || length < 4)
        return 0;
    const auto* translations = static_cast<const WORD*>(value);
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2)
        std::printf("translation\t%04x\t%u\n", translations[i], static_cast<unsigned>(translations[i + 1]));

    wchar_t table[32];
    swprintf(table, sizeof table / sizeof table[0], L"\\StringFileInfo\\%04x%04x\\", translations[0],
             translations[1]);
    for (const wchar_t* name : kNames) {
        const std::wstring path = std::wstring(table) + name;
        if (VerQueryValueW(&block[0], path.c_str(), &value, &length) && length > 0) {
            const auto* text = static_cast<const wchar_t*>(value);
            size_t n = length;
            while (n > 0 && text[n - 1] == L'\0')
                --n;
            std::printf("string\t%s\t%s\n", utf8(name, wcslen(name)).c_str(), utf8(text, n).c_str());
        }
    }
    return 0;
}
