// Conversions between the Linux side's byte strings and the wide strings of the Windows
// interfaces, for every backend in this folder.
#ifndef TAMO_COMPAT_LINUX_WIDE_TEXT_H
#define TAMO_COMPAT_LINUX_WIDE_TEXT_H

#include <string>

namespace tamo::text {

// UTF-8 (sysfs attributes, kernel names) to a wide string. Bytes that are not UTF-8
// become U+FFFD; valid sequences map one to one.
std::wstring widen(const std::string& utf8);

// A wide string to UTF-8 (service and unit names). False when it holds a code point that
// UTF-8 cannot carry (a lone surrogate, beyond U+10FFFF).
bool toUtf8(const wchar_t* wide, std::string& out);

// A path as the kernel gives it (any bytes but NUL) to the wide string that the program's
// GUI library turns back into the same bytes when it opens a file there: the library's
// own file-name conversion, which keeps bytes that are not valid in the file-name encoding
// as private-use characters. Falls back to widen() should that conversion refuse it.
std::wstring fileNameToWide(const std::string& path);

} // namespace tamo::text

#endif // TAMO_COMPAT_LINUX_WIDE_TEXT_H
