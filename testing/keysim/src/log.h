// The program's log: one line per event on standard error.
#pragma once

#include <string>

namespace keysim {

void logLine(const std::string &line);
void setQuiet(bool quiet);  // drops the per-APDU lines
bool quiet();

}  // namespace keysim
