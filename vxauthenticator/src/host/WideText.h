// Conversions between the model's wide text and the locale's multibyte text
// (the calling thread's LC_CTYPE). Both return 0, or -1 when a character or
// byte sequence has no counterpart (out is then unspecified).
#pragma once

#include <string>

int mbencode(std::string &out, const std::wstring &in);
int mbdecode(std::wstring &out, const std::string &in);
