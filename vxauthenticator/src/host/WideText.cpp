/*
 * Converts wide text to and from multibyte text one character at a time under a restartable
 * conversion state. Each function stops at the first character that will not convert.
 */
#include "WideText.h"

#include <climits>
#include <cwchar>

int mbencode(std::string &out, const std::wstring &in)
{
    out.clear();
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (const wchar_t c : in) {
        const std::size_t n = std::wcrtomb(buffer, c, &state);
        if (n == static_cast<std::size_t>(-1))
            return -1;
        out.append(buffer, n);
    }
    return 0;
}

int mbdecode(std::wstring &out, const std::string &in)
{
    out.clear();
    std::mbstate_t state{};
    const char *p = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, p, left, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
            return -1;
        // mbrtowc returns 0 for a zero byte, yet one byte was consumed; counting it as 1 keeps the
        // loop moving and keeps the zero as a character.
        const std::size_t used = n == 0 ? 1 : n;  // an embedded zero byte
        out.push_back(c);
        p += used;
        left -= used;
    }
    return 0;
}
