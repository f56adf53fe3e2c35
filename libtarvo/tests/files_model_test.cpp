// Files written, appended to, read back, renamed and removed against the
// simulated storage server, the key and the front end, compared step by step
// with a plaintext copy kept here: random sequences from fixed seeds, and the
// block-edge cases one by one.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "files_fixture.h"
#include "wiped_bytes_text.h"

using namespace filestest;
using tarvotest::lastError;

namespace {

size_t storedSizeOf(size_t plain) { return plain - plain % 16 + 16; }

// What this test knows of each file: its plaintext, and of an open file
// whether the server still lacks its closing block, and whether it has no
// stored block at all yet (opened to be created or written again).
struct ModelFile {
    std::string plain;
    bool open = false;
    bool unfinished = false;
    bool noBlocks = false;
};

class Model {
public:
    explicit Model(unsigned seed) : rng_(seed), seed_(seed) {}

    void run(int steps)
    {
        ASSERT_EQ(tarvo_mkdir("/v"), 0) << lastError();
        for (step_ = 0; step_ < steps && !::testing::Test::HasFatalFailure(); ++step_) {
            switch (rng_() % 11) {
            case 0:
            case 1:
                create();
                break;
            case 2:
            case 3:
                write();
                break;
            case 4:
                append();
                break;
            case 5:
                store();
                break;
            case 6:
                openOrClose();
                break;
            case 7:
            case 8:
                read();
                break;
            case 9:
                rename();
                break;
            case 10:
                remove();
                break;
            }
            checkSize();
        }
        // Everything closed, then every file read whole.
        for (auto &[path, f] : files_) {
            if (f.open)
                close(path);
        }
        for (const auto &[path, f] : files_) {
            std::string out;
            const int rc = tarvo_getentirefile(path, &out);
            ASSERT_EQ(rc, static_cast<int>(storedSizeOf(f.plain.size()))) << where("final read " + path);
            ASSERT_TRUE(out == f.plain) << where("final content " + path);
        }
    }

private:
    std::string where(const std::string &what) const
    {
        std::ostringstream s;
        s << "seed " << seed_ << ", step " << step_ << ": " << what << " (last error: " << lastError()
          << ")\nrecent steps:\n";
        for (const std::string &line : trail_)
            s << "  " << line << "\n";
        return s.str();
    }
    void note(const std::string &line)
    {
        trail_.push_back(line);
        if (trail_.size() > 16)
            trail_.erase(trail_.begin());
    }

    std::string anyPath() { return "/v/f" + std::to_string(rng_() % 4); }
    // An existing file, or "" when there is none.
    std::string existing()
    {
        if (files_.empty())
            return "";
        auto it = files_.begin();
        std::advance(it, rng_() % files_.size());
        return it->first;
    }

    size_t someLength()
    {
        static const size_t lengths[] = {0, 1, 5, 15, 16, 17, 24, 31, 32, 33, 48, 100, 1000};
        if (rng_() % 3 == 0)
            return rng_() % 120;
        return lengths[rng_() % (sizeof lengths / sizeof lengths[0])];
    }

    size_t someOffset(size_t size)
    {
        switch (rng_() % 6) {
        case 0:
            return size;  // at the end
        case 1:
            return size + 1;  // one past it
        case 2:
            return size - size % 16;  // the last block's start
        case 3:
            return size >= 3 ? size - 3 : 0;  // inside the last block
        case 4:
            return (rng_() % (size / 16 + 1)) * 16;  // a block boundary
        default:
            return rng_() % (size + 1);
        }
    }

    void create()
    {
        const std::string path = anyPath();
        if (files_.count(path) && files_[path].open)
            return;
        const std::string data = bytesOf(someLength(), rng_);
        const bool overwrite = rng_() % 3 != 0;
        note("create " + path + " " + std::to_string(data.size()) + (overwrite ? " overwrite" : ""));
        std::string copy = data;
        const int rc = tarvo_createfile(path, reinterpret_cast<uint8_t *>(copy.data()), copy.size(), overwrite);
        if (files_.count(path) && !overwrite) {
            ASSERT_EQ(rc, TARVO_EEXISTS) << where("create over an existing file");
            return;
        }
        ASSERT_EQ(rc, 0) << where("create");
        files_[path] = ModelFile{data};
    }

    void write()
    {
        const std::string path = existing();
        if (path.empty())
            return;
        ModelFile &f = files_[path];
        const size_t offset = someOffset(f.plain.size());
        const std::string data = bytesOf(someLength(), rng_);
        note("write " + path + " " + std::to_string(data.size()) + " at " + std::to_string(offset) + " of " +
             std::to_string(f.plain.size()) + (f.open ? " (open)" : ""));
        const int rc = tarvo_write(path, u8(data), data.size(), offset);
        if (offset > f.plain.size()) {
            ASSERT_EQ(rc, TARVO_ERANGE) << where("write past the end");
            EXPECT_EQ(lastError(), f.open ? "File range error" : "fileRangeError");
            return;
        }
        ASSERT_EQ(rc, 0) << where("write");
        if (offset + data.size() > f.plain.size())
            f.plain.resize(offset + data.size());
        f.plain.replace(offset, data.size(), data);
        f.unfinished = false;
        f.noBlocks = false;
    }

    void append()
    {
        const std::string path = existing();
        if (path.empty())
            return;
        ModelFile &f = files_[path];
        const std::string data = bytesOf(someLength(), rng_);
        note("append " + path + " " + std::to_string(data.size()) + " to " + std::to_string(f.plain.size()) +
             (f.open ? " (open)" : ""));
        const int rc = tarvo_append(path, u8(data), data.size());
        if (f.open && f.unfinished && data.size() % 16) {
            ASSERT_EQ(rc, TARVO_EBLOCKSIZE) << where("append of a part block to an unfinished file");
            EXPECT_EQ(lastError(), "Data size is not multiple of block size.");
            return;
        }
        ASSERT_EQ(rc, 0) << where("append");
        f.plain += data;
        f.unfinished = false;
        f.noBlocks = false;
    }

    void store()
    {
        const std::string path = existing();
        if (path.empty() || !files_[path].open)
            return;
        ModelFile &f = files_[path];
        const size_t len = (rng_() % 5 == 0) ? 8 : (rng_() % 4) * 16;
        const bool final = rng_() % 2;
        const std::string data = bytesOf(len, rng_);
        note("store " + path + " " + std::to_string(len) + (final ? " final" : "") + " at " +
             std::to_string(f.plain.size()));
        const int rc = tarvo_store(path, u8(data), len, final);
        if (len % 16) {
            ASSERT_EQ(rc, TARVO_EBLOCKSIZE) << where("store of a part block");
            EXPECT_EQ(lastError(), "Data size is not multiple of block size.");
            return;
        }
        if (f.plain.size() % 16) {
            ASSERT_EQ(rc, TARVO_EBLOCKSIZE) << where("store after a part block");
            EXPECT_EQ(lastError(), "File size is not multiple of block size.");
            return;
        }
        ASSERT_EQ(rc, 0) << where("store");
        f.plain += data;
        f.unfinished = !final;
        f.noBlocks = false;
    }

    void close(const std::string &path)
    {
        ModelFile &f = files_[path];
        note("close " + path);
        if (f.noBlocks) {
            // A file with no stored block at all would be no sound file:
            // give it its closing block first.
            ASSERT_EQ(tarvo_store(path, nullptr, 0, true), 0) << where("closing block");
            f.noBlocks = false;
        }
        ASSERT_EQ(tarvo_closefile(path), 0) << where("close");
        f.open = false;
        f.unfinished = false;
        EXPECT_EQ(tarvo::session().OpenedFiles.count(path), 0u);
    }

    void openOrClose()
    {
        const std::string path = anyPath();
        auto it = files_.find(path);
        if (it != files_.end() && it->second.open) {
            close(path);
            return;
        }
        const unsigned choice = rng_() % 3;
        if (it == files_.end()) {
            note("open " + path + " create");
            ASSERT_EQ(tarvo_openfile(path, TARVO_MODE_CREATE, false), 0) << where("open create");
            files_[path] = ModelFile{"", true, false, true};
            return;
        }
        ModelFile &f = it->second;
        if (choice == 0) {
            note("open " + path + " overwrite");
            // Without forgetOnError: reads of a file without blocks may draw
            // a server error, which would forget the file here.
            ASSERT_EQ(tarvo_openfile(path, TARVO_MODE_OVERWRITE, false), 0) << where("open overwrite");
            f = ModelFile{"", true, false, true};
            return;
        }
        note("open " + path + " normal (" + std::to_string(f.plain.size()) + ")");
        ASSERT_EQ(tarvo_openfile(path, TARVO_MODE_NORMAL, rng_() % 2), 0) << where("open normal");
        f.open = true;
        const tarvo::Filecache &entry = tarvo::session().OpenedFiles.at(path);
        EXPECT_EQ(entry.size, f.plain.size()) << where("size after open");
        EXPECT_TRUE(asText(entry.tail) == f.plain.substr(f.plain.size() - f.plain.size() % 16))
            << where("tail after open");
        // A second open is refused here, without asking the server.
        EXPECT_EQ(tarvo_openfile(path, TARVO_MODE_NORMAL, false), TARVO_EALREADYOPEN);
        EXPECT_EQ(lastError(), "Already opened");
    }

    void read()
    {
        const std::string path = existing();
        if (path.empty())
            return;
        ModelFile &f = files_[path];
        const size_t P = f.plain.size();
        size_t size = 0, offset = 0;
        if (rng_() % 4 != 0) {
            offset = rng_() % (P + 24);
            size = rng_() % 3 == 0 ? 0 : rng_() % (P + 20) + 1;
        }
        note("read " + path + " " + std::to_string(size) + " at " + std::to_string(offset) + " of " +
             std::to_string(P) + (f.open ? " (open)" : ""));
        std::string out = "untouched";
        const int rc = tarvo_read(path, &out, size, offset);
        f.unfinished = false;  // every read first finishes the file
        const size_t stored = storedSizeOf(P);
        if (f.noBlocks && offset >= 16) {
            // Nothing stored yet: the server has no block past the first.
            ASSERT_EQ(rc, TARVO_ERANGE) << where("read of a file without blocks");
            return;
        }
        if (offset > stored) {
            ASSERT_EQ(rc, TARVO_ERANGE) << where("read past the stored size");
            EXPECT_EQ(lastError(), "File range error");
            return;
        }
        if (f.noBlocks || offset == stored) {
            // Nothing stored yet, or an empty range at the stored end: no
            // bytes come, out stays as it was.
            ASSERT_EQ(rc, 0) << where("read without bytes");
            EXPECT_EQ(out, "untouched");
            return;
        }
        ASSERT_GT(rc, 0) << where("read");
        EXPECT_EQ(rc % 16, 0);
        const std::string expected =
            offset >= P ? std::string() : f.plain.substr(offset, size ? size : std::string::npos);
        ASSERT_TRUE(out == expected) << where("read content: got " + std::to_string(out.size()) + " bytes, want " +
                                              std::to_string(expected.size()));
    }

    void rename()
    {
        const std::string from = existing();
        const std::string to = anyPath();
        if (from.empty() || from == to || files_[from].open || (files_.count(to) && files_[to].open))
            return;
        note("rename " + from + " " + to);
        const int rc = tarvo_rename(from, to);
        if (files_.count(to)) {
            ASSERT_EQ(rc, TARVO_EEXISTS) << where("rename onto a file");
            return;
        }
        ASSERT_EQ(rc, 0) << where("rename");
        files_[to] = files_[from];
        files_.erase(from);
    }

    void remove()
    {
        const std::string path = anyPath();
        if (files_.count(path) && files_[path].open)
            return;
        note("rm " + path);
        const int rc = tarvo_rm(path, false);
        if (!files_.count(path)) {
            ASSERT_EQ(rc, TARVO_ENOTFOUND) << where("rm of a missing file");
            return;
        }
        ASSERT_EQ(rc, 0) << where("rm");
        files_.erase(path);
    }

    // The server reports the plaintext size that the writes told it.
    void checkSize()
    {
        const std::string path = existing();
        if (path.empty())
            return;
        tarvo_FileInfo info;
        ASSERT_EQ(tarvo_getfileinfo(path, &info), 0) << where("file info " + path);
        EXPECT_EQ(info.size, files_[path].plain.size()) << where("file info size " + path);
    }

    std::mt19937 rng_;
    unsigned seed_;
    int step_ = 0;
    std::map<std::string, ModelFile> files_;
    std::vector<std::string> trail_;
};

}  // namespace

class TarvoFilesModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(TarvoFilesModel, RandomSequencesMatchThePlaintextCopy)
{
    const unsigned seed = GetParam();
    isolated([seed] {
        StorageSession session;
        ASSERT_TRUE(session.authenticated);
        Model model(seed);
        model.run(150);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, TarvoFilesModel, ::testing::Values(1u, 2u, 3u, 4u, 5u),
                         [](const auto &info) { return "seed" + std::to_string(info.param); });

// The block edges named one by one, over TLS.
TEST(TarvoFilesEdges, AppendsWritesAndReadsAtBlockEdges)
{
    isolated([] {
        StorageSession session;
        ASSERT_TRUE(session.authenticated);
        std::mt19937 rng(7);
        auto &opened = tarvo::session().OpenedFiles;

        // 1000 bytes, then 24 more, to a new open file: the second append
        // starts with the 8-byte tail and ends on a block boundary.
        const std::string a = bytesOf(1000, rng), b = bytesOf(24, rng);
        ASSERT_EQ(tarvo_openfile("/appended", TARVO_MODE_CREATE, false), 0) << lastError();
        ASSERT_EQ(tarvo_append("/appended", u8(a), a.size()), 0) << lastError();
        EXPECT_EQ(opened.at("/appended").size, 1000u);
        EXPECT_TRUE(asText(opened.at("/appended").tail) == a.substr(992));
        ASSERT_EQ(tarvo_append("/appended", u8(b), b.size()), 0) << lastError();
        EXPECT_EQ(opened.at("/appended").size, 1024u);
        EXPECT_TRUE(opened.at("/appended").tail.empty());
        std::string out;
        EXPECT_EQ(tarvo_read("/appended", &out, 0, 0), 1040);
        EXPECT_TRUE(out == a + b);

        // At the plaintext size the write appends; one past it is refused.
        const std::string c = bytesOf(7, rng);
        ASSERT_EQ(tarvo_write("/appended", u8(c), c.size(), 1024), 0) << lastError();
        EXPECT_EQ(tarvo_write("/appended", u8(c), c.size(), 1032), TARVO_ERANGE);
        EXPECT_EQ(lastError(), "File range error");
        ASSERT_EQ(tarvo_closefile("/appended"), 0) << lastError();
        EXPECT_EQ(tarvo_getentirefile("/appended", &out), 1040);
        EXPECT_TRUE(out == a + b + c);
        EXPECT_EQ(tarvo_write("/appended", u8(c), c.size(), 1032), TARVO_ERANGE);
        EXPECT_EQ(lastError(), "fileRangeError");
        // Past the end but at a block boundary inside the last stored block's
        // reach: refused as well, the file unchanged.
        EXPECT_EQ(tarvo_write("/appended", u8(a), 16, 1040), TARVO_ERANGE);
        EXPECT_EQ(tarvo_getentirefile("/appended", &out), 1040);
        EXPECT_TRUE(out == a + b + c);

        // A closed file of 100 bytes: 2 bytes at 90 rewrite only the block at
        // 80 (no padding: it ends before the last block); 5 bytes at 98 give
        // 103 bytes; 20 bytes at 90 run across the last block's start.
        std::string plain = bytesOf(100, rng);
        ASSERT_EQ(tarvo_createfile("/hundred", reinterpret_cast<uint8_t *>(plain.data()), plain.size(), false), 0);
        const std::string before = session.storedFile("/hundred");
        const size_t header = before.find('\n') + 1;
        ASSERT_EQ(before.size() - header, 112u);
        const std::string two = bytesOf(2, rng);
        ASSERT_EQ(tarvo_write("/hundred", u8(two), 2, 90), 0) << lastError();
        plain.replace(90, 2, two);
        const std::string after = session.storedFile("/hundred");
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, header + 80), before.substr(0, header + 80));
        EXPECT_NE(after.substr(header + 80, 16), before.substr(header + 80, 16));
        EXPECT_EQ(after.substr(header + 96), before.substr(header + 96));
        tarvo_FileInfo info;
        ASSERT_EQ(tarvo_getfileinfo("/hundred", &info), 0);
        EXPECT_EQ(info.size, 100u);

        const std::string five = bytesOf(5, rng);
        ASSERT_EQ(tarvo_write("/hundred", u8(five), 5, 98), 0) << lastError();
        plain.resize(103);
        plain.replace(98, 5, five);
        EXPECT_EQ(tarvo_getentirefile("/hundred", &out), 112);
        EXPECT_TRUE(out == plain);
        ASSERT_EQ(tarvo_getfileinfo("/hundred", &info), 0);
        EXPECT_EQ(info.size, 103u);

        const std::string twenty = bytesOf(20, rng);
        ASSERT_EQ(tarvo_write("/hundred", u8(twenty), 20, 90), 0) << lastError();
        plain.resize(110);
        plain.replace(90, 20, twenty);
        EXPECT_EQ(tarvo_getentirefile("/hundred", &out), 112);
        EXPECT_TRUE(out == plain);
        // A long unaligned write ending inside the last block.
        const std::string long1 = bytesOf(60, rng);
        ASSERT_EQ(tarvo_write("/hundred", u8(long1), 60, 37), 0) << lastError();
        plain.replace(37, 60, long1);
        EXPECT_EQ(tarvo_read("/hundred", &out, 0, 0), 112);
        EXPECT_TRUE(out == plain);
        // Ranged reads: 10 bytes at 5; everything from 20; a start after the
        // plaintext end but inside the last stored block gives nothing.
        EXPECT_EQ(tarvo_read("/hundred", &out, 10, 5), 16);
        EXPECT_TRUE(out == plain.substr(5, 10));
        EXPECT_EQ(tarvo_read("/hundred", &out, 0, 20), 96);
        EXPECT_TRUE(out == plain.substr(20));
        EXPECT_EQ(tarvo_read("/hundred", &out, 4, 111), 16);
        EXPECT_TRUE(out.empty());

        // An empty file is one block of padding with plaintext size 0.
        ASSERT_EQ(tarvo_createfile("/empty", nullptr, 0, false), 0) << lastError();
        out = "untouched";
        EXPECT_EQ(tarvo_getentirefile("/empty", &out), 16);
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(tarvo_getfileinfo("/empty", &info), 0);
        EXPECT_EQ(info.size, 0u);
        // 32 bytes take 48 stored bytes.
        std::string thirtyTwo = bytesOf(32, rng);
        ASSERT_EQ(tarvo_createfile("/empty", reinterpret_cast<uint8_t *>(thirtyTwo.data()), 32, true), 0);
        EXPECT_EQ(tarvo_getentirefile("/empty", &out), 48);
        EXPECT_TRUE(out == thirtyTwo);
    });
}

// A file of 96 bytes opened to be extended: a store replaces its closing
// block and leaves it unfinished until a read; stores after a part block
// are refused; reading an open file uses its own size for the range.
TEST(TarvoFilesEdges, StoresOnOpenFiles)
{
    isolated([] {
        StorageSession session(false);
        ASSERT_TRUE(session.authenticated);
        std::mt19937 rng(11);
        auto &opened = tarvo::session().OpenedFiles;
        std::string plain = bytesOf(96, rng);
        ASSERT_EQ(tarvo_createfile("/ninety-six", reinterpret_cast<uint8_t *>(plain.data()), 96, false), 0);
        ASSERT_EQ(tarvo_openfile("/ninety-six", TARVO_MODE_NORMAL, false), 0) << lastError();
        EXPECT_EQ(opened.at("/ninety-six").size, 96u);
        EXPECT_TRUE(opened.at("/ninety-six").tail.empty());
        const std::string block = bytesOf(16, rng);
        ASSERT_EQ(tarvo_store("/ninety-six", u8(block), 16, false), 0) << lastError();
        EXPECT_TRUE(opened.at("/ninety-six").unfinished);
        // The server holds 112 bytes and no closing block yet.
        EXPECT_EQ(session.storedFile("/ninety-six").size() - session.storedFile("/ninety-six").find('\n') - 1, 112u);
        std::string out;
        EXPECT_EQ(tarvo_read("/ninety-six", &out, 0, 0), 128);
        EXPECT_TRUE(out == plain + block);
        EXPECT_FALSE(opened.at("/ninety-six").unfinished);
        // The open file's range check follows its size, not the size asked
        // for: 4 bytes at 116 lie past the 112 plaintext bytes but inside
        // the last stored block, so nothing comes back.
        out = "x";
        EXPECT_EQ(tarvo_read("/ninety-six", &out, 4, 116), 16);
        EXPECT_TRUE(out.empty());
        out = "x";
        EXPECT_EQ(tarvo_read("/ninety-six", &out, 8, 121), 16) << lastError();
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(tarvo_read("/ninety-six", &out, 8, 100), 16) << lastError();
        EXPECT_TRUE(out == (plain + block).substr(100, 8));
        EXPECT_EQ(tarvo_read("/ninety-six", &out, 4, 129), TARVO_ERANGE);
        EXPECT_EQ(lastError(), "File range error");
        ASSERT_EQ(tarvo_closefile("/ninety-six"), 0);

        std::string hundred = bytesOf(100, rng);
        ASSERT_EQ(tarvo_createfile("/hundred", reinterpret_cast<uint8_t *>(hundred.data()), 100, false), 0);
        ASSERT_EQ(tarvo_openfile("/hundred", TARVO_MODE_NORMAL, false), 0) << lastError();
        EXPECT_EQ(opened.at("/hundred").size, 100u);
        EXPECT_TRUE(asText(opened.at("/hundred").tail) == hundred.substr(96));
        EXPECT_EQ(tarvo_store("/hundred", u8(block), 16, true), TARVO_EBLOCKSIZE);
        EXPECT_EQ(lastError(), "File size is not multiple of block size.");
        ASSERT_EQ(tarvo_closefile("/hundred"), 0);

        // Written again from the start under the same key.
        const std::string keyBefore =
            session.storedFile("/hundred").substr(0, session.storedFile("/hundred").find('\n'));
        ASSERT_EQ(tarvo_openfile("/hundred", TARVO_MODE_OVERWRITE, false), 0) << lastError();
        ASSERT_EQ(tarvo_store("/hundred", u8(block), 16, true), 0) << lastError();
        ASSERT_EQ(tarvo_closefile("/hundred"), 0);
        EXPECT_EQ(tarvo_getentirefile("/hundred", &out), 32);
        EXPECT_TRUE(out == block);
        const std::string header = session.storedFile("/hundred").substr(0, session.storedFile("/hundred").find('\n'));
        auto keyOf = [](const std::string &line) {
            const size_t at = line.find("key=");
            return line.substr(at, line.find(' ', at) - at);
        };
        EXPECT_EQ(keyOf(header), keyOf(keyBefore));
        EXPECT_GT(keyOf(header).size(), 20u);

        // A file closed without any block is no sound stored file: opening
        // it to extend it fails, and closes it on the server again, so the
        // next open is not refused as locked.
        ASSERT_EQ(tarvo_openfile("/hollow", TARVO_MODE_CREATE, false), 0) << lastError();
        ASSERT_EQ(tarvo_closefile("/hollow"), 0);
        EXPECT_EQ(tarvo_openfile("/hollow", TARVO_MODE_NORMAL, false), TARVO_EBROKENDATA);
        EXPECT_EQ(lastError(), "Incorrect file size.");
        EXPECT_EQ(opened.count("/hollow"), 0u);
        ASSERT_EQ(tarvo_openfile("/hollow", TARVO_MODE_OVERWRITE, false), 0) << lastError();
        ASSERT_EQ(tarvo_store("/hollow", u8(block), 16, true), 0) << lastError();
        ASSERT_EQ(tarvo_closefile("/hollow"), 0);
        EXPECT_EQ(tarvo_getentirefile("/hollow", &out), 32);
        EXPECT_TRUE(out == block);
        // Opening a missing file to extend it, or creating one that exists.
        EXPECT_EQ(tarvo_openfile("/missing", TARVO_MODE_NORMAL, false), TARVO_ENOTFOUND);
        EXPECT_EQ(tarvo_openfile("/hollow", TARVO_MODE_CREATE, false), TARVO_EEXISTS);
        EXPECT_TRUE(opened.empty());
    });
}
