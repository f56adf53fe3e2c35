// The operation parameter of a request, written as hexadecimal text: an even
// number of digits (either case), two per byte, the more significant first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Fills out and returns true, or returns false with the failure text
// ("Invalid length of hex string", "Invalid format of hex string").
bool decodeHexParam(const std::string &text, std::vector<std::uint8_t> &out, std::string &error);
