// A private temporary folder for one test, removed with its contents.
#pragma once

#include <halvane/temp_dir.h>

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vxauthenticator-test") {}
};
