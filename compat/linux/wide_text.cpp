#include "wide_text.h"

#include <wx/strconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tamo::text {

namespace {

// The well-formed UTF-8 sequence at p[0..n): its length, and its code point in `cp`; 0
// when there is none there (a stray or overlong byte, a surrogate, beyond U+10FFFF).
std::size_t decodeAt(const unsigned char* p, std::size_t n, char32_t& cp)
{
    const unsigned char c = p[0];
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > n)
        return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::wstring widen(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeAt(p + i, utf8.size() - i, cp);
        out.push_back(static_cast<wchar_t>(len == 0 ? 0xFFFD : cp));
        i += len == 0 ? 1 : len;
    }
    return out;
}

bool toUtf8(const wchar_t* w, std::string& out)
{
    out.clear();
    for (; *w; ++w) {
        const auto c = static_cast<std::uint32_t>(*w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

namespace {

// `wide` is what the file-name conversion turns back into `path`.
bool comesBack(const std::wstring& wide, const std::string& path)
{
    const wxCharBuffer back = wxConvFileName->cWC2MB(wide.c_str());
    return back.data() != nullptr && back.length() == path.size() &&
           std::memcmp(back.data(), path.data(), path.size()) == 0;
}

} // namespace

std::wstring fileNameToWide(const std::string& path)
{
    // The copy opens "<drive id><file>" through wxString::fn_str(), i.e. this same
    // conversion backwards. Under GTK it is UTF-8 (or G_FILENAME_ENCODING) with every
    // byte that does not decode kept as a private-use character, so any mount point the
    // kernel can name comes back byte for byte.
    const wxWCharBuffer whole = wxConvFileName->cMB2WC(path.c_str());
    if (whole.data() != nullptr) {
        std::wstring wide(whole.data(), whole.length());
        if (comesBack(wide, path))
            return wide;
    }
    // The library's UTF-8 decoder also takes the 5- to 7-byte forms UTF-8 once had (a
    // stray 0xFE or 0xF8 followed by continuation bytes) as one character beyond Unicode,
    // which it cannot encode again. Handed one well-formed character or one stray byte at
    // a time, it keeps each stray byte as its private-use character.
    std::wstring wide;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    for (std::size_t i = 0; i < path.size();) {
        char32_t cp = 0;
        const std::size_t len = std::max<std::size_t>(decodeAt(p + i, path.size() - i, cp), 1);
        const wxWCharBuffer piece = wxConvFileName->cMB2WC(path.substr(i, len).c_str());
        if (piece.data() == nullptr)
            return widen(path);
        wide.append(piece.data(), piece.length());
        i += len;
    }
    return comesBack(wide, path) ? wide : widen(path);
}

} // namespace tamo::text
