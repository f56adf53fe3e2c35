#include "TarvoLocalPath.h"
#include "TarvoStoragePath.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char *path;
    const char *lastName;
    const char *parent;
};

TEST(StoragePath, TakesPathsApart)
{
    // The vault is the first name; what follows it keeps its own "/"s.
    const struct {
        const char *path;
        const char *lastName;
        const char *parent;
        const char *vault;
        const char *inVault;
    } cases[] = {
        {"", "", "", "", ""},
        {"/", "", "/", "", ""},
        {"a", "a", "", "a", ""},
        {"/a", "a", "/", "a", ""},
        {"/a/", "a", "/", "a", "/"},
        {"/a/b", "b", "/a", "a", "/b"},
        {"/a/b//", "b", "/a", "a", "/b//"},
        {"a/b", "b", "a", "a", "/b"},
        {"/a//b", "b", "/a/", "a", "//b"},
        {"/~.<:@u1>~.x", "~.<:@u1>~.x", "/", "~.<:@u1>~.x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tarvo_storage_path::lastName(c.path), c.lastName);
        EXPECT_EQ(tarvo_storage_path::lastNameView(c.path), c.lastName);
        EXPECT_EQ(tarvo_storage_path::parent(c.path), c.parent);
        EXPECT_EQ(tarvo_storage_path::vaultName(c.path), c.vault);
        EXPECT_EQ(tarvo_storage_path::pathInVault(c.path), c.inVault);
    }
}

TEST(StoragePath, PutsANameInAFolder)
{
    EXPECT_EQ(tarvo_storage_path::child("/", "b"), "/b");
    EXPECT_EQ(tarvo_storage_path::child("", "b"), "/b");
    EXPECT_EQ(tarvo_storage_path::child("/a", "b"), "/a/b");
    EXPECT_EQ(tarvo_storage_path::child("/a/", "b"), "/a/b");
    // Taking apart and putting together again give the path back.
    for (const std::string path : {"/a", "/a/b", "/a/b/c"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tarvo_storage_path::child(tarvo_storage_path::parent(path), tarvo_storage_path::lastName(path)),
                  path);
    }
}

TEST(LocalPath, TakesPathsApart)
{
    // A name without a folder lies in the working folder.
    const PathCase cases[] = {
        {"", "", "."},
        {"/", "", "/"},
        {"a", "a", "."},
        {"/a", "a", "/"},
        {"/a/", "a", "/"},
        {"a/", "a", "."},
        {"/home/u/x", "x", "/home/u"},
        {"./x", "x", "."},
    };
    for (const auto &[path, lastName, parent] : cases) {
        EXPECT_EQ(tarvo_local_path::lastName(path), lastName) << path;
        EXPECT_EQ(tarvo_local_path::parent(path), parent) << path;
    }
    EXPECT_EQ(tarvo_local_path::child("/home/u", "x"), "/home/u/x");
    EXPECT_EQ(tarvo_local_path::child("/", "x"), "/x");
}

TEST(TextPieces, SplitAndJoinAreInverse)
{
    using Parts = std::vector<std::string>;
    EXPECT_EQ(tarvo_text::split("/a/b", '/'), (Parts{"", "a", "b"}));
    EXPECT_EQ(tarvo_text::split("", '/'), (Parts{""}));
    EXPECT_EQ(tarvo_text::split("a::b", ':'), (Parts{"a", "", "b"}));
    EXPECT_EQ(tarvo_text::join(Parts{"", "a", "b"}, ":"), ":a:b");
    EXPECT_EQ(tarvo_text::join(Parts{}, "/"), "");
    for (const std::string text : {"", "/", "a", "/a", "/a/", "a//b"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tarvo_text::join(tarvo_text::split(text, '/'), "/"), text);
    }
}

}  // namespace
