/*
 * Tests for the static name and text helpers of TarvoCore. mimicOperation writes an operation
 * dictionary as a pending name placed in the target's folder, and unmimicOperation reads such a
 * name back. The two source-path helpers produce the folder part of that name. Further tests pin
 * the error-text table behind tarvoErrorText, how TarvoCoreOperationStatus prefixes those texts,
 * and how TarvoCoreTimeRate turns bytes and seconds into a rate. Table rows run encode and decode
 * on the same data, so a change to either direction fails on that row.
 */
#include "TarvoCore.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

using Dict = TarvoOperationDictionary;

namespace {

// Builds an operation dictionary with the keys the encoder reads. "target" is left out for
// std::nullopt and "id" for an empty string, so rows can test dictionaries that lack them.
Dict op(std::string code, std::string source, std::optional<std::string> target, std::string id = "")
{
    Dict d{{"operation", code}, {"source", source}};
    if (target)
        d["target"] = *target;
    if (!id.empty())
        d["id"] = id;
    return d;
}

}  // namespace

TEST(PendingNames, TheExampleTableEncodesAndDecodes)
{
    // One round trip: the input dictionary, the name it must encode to, and the dictionary that
    // name must decode to, which can differ from the input.
    struct Row {
        Dict dictionary;
        std::string pending;
        Dict decoded;
    };
    // Traced on the second row, source "/Docs/a/b/f.txt" moving into "/Docs/c" gives the folder
    // part ":a:b" with the vault dropped. That is followed by ":~:", the code and the id "42", all
    // between "~.<" and ">~.", then the target name. Decoding cannot restore the vault, so the
    // source comes back as "/a/b/f.txt". The "@u" and "up" rows keep the whole external folder,
    // and the "@d" row decodes with source and target swapped. The "dl" row has no target, is
    // written in the parent folder, and decodes with target equal to source.
    const Row rows[] = {
        {op("rn", "/Docs/a/old.txt", "/Docs/a/new.txt"), "/Docs/a/~.<old.txt:rn>~.new.txt",
         op("rn", "/Docs/a/old.txt", "/Docs/a/new.txt")},
        {op("mv", "/Docs/a/b/f.txt", "/Docs/c/f.txt", "42"), "/Docs/c/~.<:a:b:~:mv42>~.f.txt",
         op("mv", "/a/b/f.txt", "/Docs/c/f.txt", "42")},
        {op("+t", "/Docs/f.txt", "/Docs/.Trash/f.txt", "42"), "/Docs/.Trash/~.<:~:+t42>~.f.txt",
         op("+t", "/f.txt", "/Docs/.Trash/f.txt", "42")},
        {op("@u", "/Users/me/Desktop/r.pdf", "/Docs/in/r.pdf", "42"), "/Docs/in/~.<:Users:me:Desktop:~:@u42>~.r.pdf",
         op("@u", "/Users/me/Desktop/r.pdf", "/Docs/in/r.pdf", "42")},
        {op("@d", "/Users/me/Downloads/r.pdf", "/Docs/in/r.pdf", "42"),
         "/Docs/in/~.<:Users:me:Downloads:~:@d42>~.r.pdf",
         op("@d", "/Docs/in/r.pdf", "/Users/me/Downloads/r.pdf", "42")},
        {op("dl", "/Docs/.Trash", std::nullopt), "/Docs/~.<:dl>~..Trash", op("dl", "/Docs/.Trash", "/Docs/.Trash")},
        // a move out of the vault folder itself
        {op("mv", "/Docs/f.txt", "/Docs/c/f.txt", "7"), "/Docs/c/~.<:~:mv7>~.f.txt",
         op("mv", "/f.txt", "/Docs/c/f.txt", "7")},
        {op("+c", "/Docs/x/y.bin", "/Docs/y.bin", "9"), "/Docs/~.<:x:~:+c9>~.y.bin",
         op("+c", "/x/y.bin", "/Docs/y.bin", "9")},
        // "up" keeps the whole folder
        {op("up", "/Users/me/r.pdf", "/Docs/r.pdf", "3"), "/Docs/~.<:Users:me:~:up3>~.r.pdf",
         op("up", "/Users/me/r.pdf", "/Docs/r.pdf", "3")},
    };
    for (const auto &row : rows) {
        // Tags any failure with the pending name, so the failing row can be told apart.
        SCOPED_TRACE(row.pending);
        EXPECT_EQ(TarvoCore::mimicOperation(row.dictionary), row.pending);
        EXPECT_EQ(TarvoCore::unmimicOperation(row.pending), row.decoded);
    }
}

TEST(PendingNames, EncodingRefusesIncompleteDictionariesAndUnknownCodes)
{
    // Each refused case lacks one thing: no dictionary, no code, an empty source, no source, an
    // unknown code, or a target for a code other than "dl".
    EXPECT_FALSE(TarvoCore::mimicOperation(std::nullopt));
    EXPECT_FALSE(TarvoCore::mimicOperation(Dict{{"source", "/Docs/a"}}));
    EXPECT_FALSE(TarvoCore::mimicOperation(Dict{{"source", ""}, {"operation", "mv"}, {"target", "/Docs/b"}}));
    EXPECT_FALSE(TarvoCore::mimicOperation(Dict{{"source", "/Docs/a"}, {"target", "/Docs/b"}}));
    EXPECT_FALSE(TarvoCore::mimicOperation(op("zz", "/Docs/a", "/Docs/b")));
    EXPECT_FALSE(TarvoCore::mimicOperation(op("mv", "/Docs/a", std::nullopt)));  // no target: only "dl"
    // "dl" with only source and code: the delete layout, empty id
    EXPECT_EQ(TarvoCore::mimicOperation(Dict{{"source", "/Docs/old"}, {"operation", "dl"}}), "/Docs/~.<:dl>~.old");
}

TEST(PendingNames, DecodingEdgeCases)
{
    struct Row {
        std::string path;
        std::optional<Dict> decoded;
    };
    // An empty body decodes as code "rn" with the folder plus an empty name as source. An
    // unrecognised tail such as "zz9" decodes as "cp" with the whole body as source. Only the last
    // ">~." ends the body, so an earlier one falls into the id.
    const Row rows[] = {
        {"/Docs/~.<>~.x", Dict{{"operation", "rn"}, {"source", "/Docs/"}, {"target", "/Docs/x"}}},
        {"/Docs/~.<a:b>~.x", std::nullopt},  // last component one character long
        {"/Docs/~.<:a:zz9>~.x", Dict{{"operation", "cp"}, {"source", "/a/zz9"}, {"target", "/Docs/x"}}},
        {"~.<:dl>~.x", std::nullopt},     // no folder
        {"/Docs/~.<a>~.", std::nullopt},  // nothing after ">~."
        {"/Docs/plain.txt", std::nullopt},
        {"/Docs/~.<ab", std::nullopt},      // too short
        {"/Docs/~.<abcdef", std::nullopt},  // no ">~."
        {"/Docs/~.<x:rn12>~.y", Dict{{"operation", "rn"}, {"source", "/Docs/x"}, {"target", "/Docs/y"}, {"id", "12"}}},
        // the last ">~." counts: a target name holding it is cut there
        {"/Docs/~.<a:rn>~.b>~.c",
         Dict{{"operation", "rn"}, {"source", "/Docs/a"}, {"target", "/Docs/c"}, {"id", ">~.b"}}},
        // a pending object in the root folder
        {"/~.<:dl>~.Docs", Dict{{"operation", "dl"}, {"source", "/Docs"}, {"target", "/Docs"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(TarvoCore::unmimicOperation(row.path), row.decoded);
    }
    // A missing path decodes to nothing, not to an empty dictionary.
    EXPECT_FALSE(TarvoCore::unmimicOperation(std::nullopt));
}

TEST(PendingNames, SourceFolderEncodings)
{
    // The internal form drops the first component, the vault, so both the vault itself and the
    // root give an empty string. The external form keeps every component.
    EXPECT_EQ(TarvoCore::mimicInternalSourcePath("/Docs/a/b"), ":a:b");
    EXPECT_EQ(TarvoCore::mimicInternalSourcePath("/Docs"), "");
    EXPECT_EQ(TarvoCore::mimicInternalSourcePath("/"), "");
    EXPECT_EQ(TarvoCore::mimicExternalSourcePath("/Users/me/Desktop"), ":Users:me:Desktop");
    EXPECT_EQ(TarvoCore::mimicExternalSourcePath("/"), "");
    // the plain encoding of "up" keeps the root folder as ":"
    EXPECT_EQ(TarvoCore::mimicOperation(op("up", "/r.pdf", "/Docs/r.pdf", "3")), "/Docs/~.<::~:up3>~.r.pdf");
}

// Root-folder sources are written three ways below: "::~:" for "up", ":~:" for "@u" and "+u", and,
// for "rn", a plain name in the root. Each must decode to the file's own path.
TEST(PendingNames, SourcesInTheRootFolderDecodeToTheirOwnPath)
{
    // Whatever way the name writes the root folder, the decoded source is the
    // file's path itself and never starts "//".
    struct Row {
        Dict dictionary;
        std::string pending;
        std::string source;
    };
    const Row rows[] = {
        {op("up", "/r.pdf", "/Docs/r.pdf", "3"), "/Docs/~.<::~:up3>~.r.pdf", "/r.pdf"},
        {op("@u", "/r.pdf", "/Docs/r.pdf", "3"), "/Docs/~.<:~:@u3>~.r.pdf", "/r.pdf"},
        {op("+u", "/r.pdf", "/Docs/r.pdf"), "/Docs/~.<:~:+u>~.r.pdf", "/r.pdf"},
        {op("rn", "/a.txt", "/b.txt"), "/~.<a.txt:rn>~.b.txt", "/a.txt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.pending);
        EXPECT_EQ(TarvoCore::mimicOperation(row.dictionary), row.pending);
        const auto decoded = TarvoCore::unmimicOperation(row.pending);
        // Stops the row before decoded is dereferenced if decoding fails.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->at("source"), row.source);
        EXPECT_EQ(decoded->at("operation"), row.dictionary.at("operation"));
    }
    // "@d" writes the local side: a download into the root folder
    const auto download =
        TarvoCore::unmimicOperation(TarvoCore::mimicOperation(op("@d", "/r.pdf", "/Docs/r.pdf", "5")));
    // Because "@d" decodes with the sides swapped, the local path "/r.pdf" comes back as the
    // target.
    ASSERT_TRUE(download);
    EXPECT_EQ(download->at("target"), "/r.pdf");
}

TEST(ResultTexts, TheTableAndTheCodesOutsideIt)
{
    // Only codes -1 through -37 have texts. Zero and positive codes give no text, and anything
    // below -37 falls to the "Unspecified error code = N" form, which prints INT_MIN in full.
    EXPECT_FALSE(TarvoCore::tarvoErrorText(0));
    EXPECT_FALSE(TarvoCore::tarvoErrorText(200));
    EXPECT_EQ(TarvoCore::tarvoErrorText(-1), "Some unexpected error occured");
    EXPECT_EQ(TarvoCore::tarvoErrorText(-3), "There is no connection to Tarvo server");
    EXPECT_EQ(TarvoCore::tarvoErrorText(-24), "User's Vault is frosen by administrator");
    EXPECT_EQ(TarvoCore::tarvoErrorText(-37), "The user has rejected an operation");
    EXPECT_EQ(TarvoCore::tarvoErrorText(-38), "Unspecified error code = -38");
    EXPECT_EQ(TarvoCore::tarvoErrorText(INT_MIN), "Unspecified error code = -2147483648");
    // three texts serve two codes each; the other 31 are distinct
    EXPECT_EQ(TarvoCore::tarvoErrorText(-9), TarvoCore::tarvoErrorText(-26));
    EXPECT_EQ(TarvoCore::tarvoErrorText(-10), TarvoCore::tarvoErrorText(-36));
    EXPECT_EQ(TarvoCore::tarvoErrorText(-19), TarvoCore::tarvoErrorText(-33));
    // 37 codes minus the three shared texts leaves 34 distinct strings. The dereference in the
    // loop relies on every code in the range having a text.
    std::set<std::string> distinct;
    for (int code = -37; code <= -1; ++code)
        distinct.insert(*TarvoCore::tarvoErrorText(code));
    EXPECT_EQ(distinct.size(), 34u);
}

TEST(OperationStatus, CheckedCodesTurnIntoUserTexts)
{
    TarvoCoreOperationStatus status(true);
    // Returns the code unchanged, clears status, and writes the caller's prefix, ": " and the
    // code's text into errorString.
    EXPECT_EQ(status.checkCode_withErrorMessage(-3, "tarvo_mkdir failed"), -3);
    EXPECT_FALSE(status.status);
    EXPECT_EQ(status.errorString, "tarvo_mkdir failed: There is no connection to Tarvo server");
    TarvoCoreOperationStatus ok(true);
    ok.messageString = "kept";
    // A zero code passes: errorString stays empty and messageString is not touched.
    EXPECT_TRUE(ok.checkStatus_withErrorMessage(0, "x"));
    EXPECT_EQ(ok.errorString, "");
    EXPECT_EQ(ok.messageString, "kept");
    TarvoCoreOperationStatus bare(true);
    bare.code = -35;
    // With a null prefix the code already stored in code is used and the prefix becomes "libtarvo
    // error". -35 maps to the invalid-password text.
    bare.checkWithErrorMessage(nullptr);
    EXPECT_EQ(bare.errorString, "libtarvo error: Entered password is invalid");
}

TEST(TimeRate, ComputesKilobitsPerSecond)
{
    TarvoCoreTimeRate rate;
    // 125000 bytes in 1.0 second is 1,000,000 bits per second, read back as 1000, so the rate is
    // in kilobits per second at 1000 bits each.
    rate.addBytes_addTime(125000, 1.0);
    rate.calc();
    EXPECT_DOUBLE_EQ(rate.rate(), 1000.0);
    // clear empties the counters but keeps the stored rate. Only the next calc recomputes it, here
    // to 0 from the empty counters.
    rate.clear();
    EXPECT_DOUBLE_EQ(rate.rate(), 1000.0);  // the last rate stays until the next calc
    rate.calc();
    EXPECT_DOUBLE_EQ(rate.rate(), 0.0);
}
