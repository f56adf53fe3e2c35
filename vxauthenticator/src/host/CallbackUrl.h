// Mode 1: the callback URL handed to the browser.
//
// The URL template from the command line is never used as a format: its
// first "%d" is replaced by the result code and its first "%s" by the result
// text, percent-encoded; "%%" stands for "%"; every other character is
// copied as it is. The URL is at most 4095 characters.
#pragma once

#include <optional>
#include <string>

std::string buildCallbackUrl(const std::string &urlTemplate, int code, const std::string &text);

// Starts program (by default xdg-open) with the URL as its one argument and
// waits for it; an error text when it cannot be started or fails.
std::optional<std::string> launchBrowser(const std::string &url, const char *program);
// The launcher of the program: xdg-open.
std::optional<std::string> run_browser(const std::string &url);
