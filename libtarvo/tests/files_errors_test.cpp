// Failures of the open-file, read, store and write calls: the checks made
// before anything is sent, the server's error answers mapped onto result
// codes (and forgetting a file opened with forgetOnError), damaged stored
// data, and the requests themselves. The test plays the server on a socket
// pair; an open file is entered with a key of the test's own, so no key
// device is needed here.
#include <poll.h>

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <functional>

#include "files.h"
#include "tarvo_test_support.h"
#include "wiped_bytes_text.h"

using namespace tarvotest;

namespace {

const std::string kKey = "0123456789abcdef";
constexpr long kSid = 0x4711;

std::string ecb(const std::string &plain)
{
    std::string out(plain.size(), '\0');
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(reinterpret_cast<const CryptoPP::byte *>(kKey.data()), 16);
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte *>(out.data()),
                       reinterpret_cast<const CryptoPP::byte *>(plain.data()), plain.size());
    return out;
}

std::string unecb(const Bytes &cipherText)
{
    std::string out(cipherText.size(), '\0');
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(reinterpret_cast<const CryptoPP::byte *>(kKey.data()), 16);
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte *>(out.data()), cipherText.data(), cipherText.size());
    return out;
}

std::string padded(const std::string &plain)
{
    const size_t pad = 16 - plain.size() % 16;
    return plain + std::string(pad, static_cast<char>(pad));
}

Bytes fileReply(const std::string &data)
{
    auto reply = halvane::asn1::Value<Reply_t>::make(asn_DEF_Reply);
    reply->present = Reply_PR_tarvov1;
    reply->choice.tarvov1.present = ReplyTarvoV1_PR_file;
    EXPECT_TRUE(halvane::asn1::setOctets(reply->choice.tarvov1.choice.file.data, data.data(), data.size()));
    Bytes out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Reply, reply.get(), out));
    return out;
}

// The library started without TLS on a socket pair, marked as started, in
// a child process (the library's state is process-wide).
class ScriptedFiles {
public:
    ScriptedFiles() { tarvo::session().Initialized = true; }
    ~ScriptedFiles()
    {
        tarvo::session().OpenedFiles.clear();
        tarvo::session().Initialized = false;
    }

    tarvo::Filecache &open(const std::string &path, std::uint64_t size, bool forget = false)
    {
        tarvo::Filecache &e = tarvo::session().OpenedFiles[path];
        e.size = size;
        e.key = asBytes(kKey);
        e.sid = kSid;
        e.forgetOnError = forget;
        return e;
    }
    bool isOpen(const std::string &path) const { return tarvo::session().OpenedFiles.count(path) != 0; }

    // Queues the answer the library reads after its next request in sid.
    void answer(const Bytes &payload, long sid = kSid) { pair.write(envelope(sid, 1, payload)); }

    // The next request the library sent, decoded.
    halvane::asn1::Value<Request_t> request()
    {
        auto env = pair.readEnvelope();
        EXPECT_TRUE(env.get() != nullptr);
        auto decoded = halvane::asn1::berDecode<Request_t>(asn_DEF_Request, env->messageData.buf,
                                                           static_cast<size_t>(env->messageData.size));
        EXPECT_TRUE(decoded.ok());
        lastSid = env->sessionID;
        return std::move(decoded.value);
    }
    // True when the library sent nothing (more).
    bool silent()
    {
        pollfd p{pair.peer(), POLLIN, 0};
        return ::poll(&p, 1, 50) == 0;
    }

    PairConnection pair;
    long lastSid = 0;
};

void scripted(const std::function<void(ScriptedFiles &)> &body)
{
    inChild([&] {
        ScriptedFiles s;
        body(s);
    });
}

}  // namespace

// Before anything is sent: the checks of state and arguments.
TEST(TarvoFilesErrors, RefusedBeforeAnyRequest)
{
    inChild([] {
        std::string out;
        uint8_t data[32] = {};
        struct Case {
            const char *name;
            std::function<int()> call;
            int code;
            const char *text;
        };
        const Case notStarted[] = {
            {"createfile", [&] { return tarvo_createfile("/a", data, 5, false); }, TARVO_ENOTCONN, "Not connected"},
            {"openfile", [&] { return tarvo_openfile("/a", TARVO_MODE_NORMAL, false); }, TARVO_ENOTCONN,
             "Not connected"},
            {"closefile", [&] { return tarvo_closefile("/a"); }, TARVO_EBADARG, "Not opened"},
            {"store", [&] { return tarvo_store("/a", data, 16, false); }, TARVO_EBADARG, "Not opened"},
            {"store part block", [&] { return tarvo_store("/a", data, 5, false); }, TARVO_EBLOCKSIZE,
             "Data size is not multiple of block size."},
            {"getentirefile", [&] { return tarvo_getentirefile("/a", &out); }, TARVO_ENOTCONN, "Not connected"},
            {"read whole", [&] { return tarvo_read("/a", &out, 0, 0); }, TARVO_ENOTCONN, "Not connected"},
            {"read range", [&] { return tarvo_read("/a", &out, 4, 4); }, TARVO_ENOTCONN, "Not connected"},
            {"write", [&] { return tarvo_write("/a", data, 4, 0); }, TARVO_ENOTCONN, "Not connected"},
            {"append", [&] { return tarvo_append("/a", data, 4); }, TARVO_ENOTCONN, "Not connected"},
            {"owrite not open", [&] { return tarvo_owrite("/a", data, 4, 0); }, TARVO_EBADARG, "Not opened"},
            {"oappend not open", [&] { return tarvo_oappend("/a", data, 4); }, TARVO_EBADARG, "Not opened"},
        };
        for (const Case &c : notStarted) {
            tarvo_set_error(nullptr);
            EXPECT_EQ(c.call(), c.code) << c.name;
            EXPECT_EQ(lastError(), c.text) << c.name;
        }
    });
    scripted([](ScriptedFiles &s) {
        uint8_t data[32] = {};
        s.open("/open", 40);
        // A path already open is refused before the connection is looked at.
        EXPECT_EQ(tarvo_openfile("/open", TARVO_MODE_CREATE, false), TARVO_EALREADYOPEN);
        EXPECT_EQ(lastError(), "Already opened");
        // Past the plaintext end of an open file.
        EXPECT_EQ(tarvo_write("/open", data, 4, 41), TARVO_ERANGE);
        EXPECT_EQ(lastError(), "File range error");
        // A read beyond the stored size (48 for 40 plaintext bytes).
        std::string out;
        EXPECT_EQ(tarvo_read("/open", &out, 4, 49), TARVO_ERANGE);
        EXPECT_EQ(lastError(), "File range error");
        // Stores into a file whose size is not whole blocks.
        EXPECT_EQ(tarvo_store("/open", data, 16, true), TARVO_EBLOCKSIZE);
        EXPECT_EQ(lastError(), "File size is not multiple of block size.");
        // An unfinished file takes only whole blocks as its end.
        tarvo::Filecache &e = s.open("/unfinished", 32);
        e.unfinished = true;
        EXPECT_EQ(tarvo_append("/unfinished", data, 24), TARVO_EBLOCKSIZE);
        EXPECT_EQ(lastError(), "Data size is not multiple of block size.");
        EXPECT_TRUE(s.silent());
        EXPECT_TRUE(s.isOpen("/open"));
        EXPECT_TRUE(s.isOpen("/unfinished"));
    });
}

// The whole-file read of an open file: its request, and stored data that
// does not check out, which is reported and never passed on.
TEST(TarvoFilesErrors, WholeFileReadOfDamagedData)
{
    scripted([](ScriptedFiles &s) {
        s.open("/f", 20);
        std::string out = "untouched";
        const std::string plain = "twenty bytes of text";

        s.answer(fileReply(ecb(padded(plain))));
        EXPECT_EQ(tarvo_getentirefile("/f", &out), 32);
        EXPECT_EQ(out, plain);
        auto request = s.request();
        ASSERT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_oread);
        EXPECT_EQ(request->choice.tarvov1.choice.oread.offset, nullptr);
        EXPECT_EQ(request->choice.tarvov1.choice.oread.size, nullptr);
        EXPECT_EQ(s.lastSid, kSid);

        struct Case {
            const char *name;
            std::string stored;
        };
        std::string badRun = padded(plain);
        badRun[29] = 3;  // pad 12 announced, but not every pad byte says so
        const Case damaged[] = {
            {"pad byte 0", ecb(plain + std::string(12, '\0'))},
            {"pad byte above 16", ecb(plain + std::string(12, '\x11'))},
            {"pad bytes that differ", ecb(badRun)},
            {"not whole blocks", ecb(padded(plain)).substr(0, 20)},
        };
        for (const Case &c : damaged) {
            out = "untouched";
            s.answer(fileReply(c.stored));
            tarvo_set_error(nullptr);
            EXPECT_EQ(tarvo_getentirefile("/f", &out), TARVO_EBROKENDATA) << c.name;
            EXPECT_EQ(lastError(), "Data is corrupted") << c.name;
            EXPECT_EQ(out, "untouched") << c.name;
            s.request();
        }
        // Nothing stored: 0, out untouched.
        s.answer(fileReply(""));
        EXPECT_EQ(tarvo_getentirefile("/f", &out), 0);
        EXPECT_EQ(out, "untouched");
        s.request();
        // An answer of the wrong kind, and the server's refusal.
        s.answer(okReplyBytes());
        EXPECT_EQ(tarvo_getentirefile("/f", &out), TARVO_EPROTOCOL);
        EXPECT_EQ(lastError(), "Invalid TARVO reply.");
        s.request();
        s.answer(errorReply(9, "gone"));
        EXPECT_EQ(tarvo_getentirefile("/f", &out), TARVO_ENOTFOUND);
        EXPECT_EQ(lastError(), "gone");
        s.request();
        // The whole-file read forgets nothing.
        EXPECT_TRUE(s.isOpen("/f"));
    });
}

// Ranged reads ask for whole blocks and cut the plaintext out of them; the
// range of an open file follows its own size.
TEST(TarvoFilesErrors, RangedReadsOfAnOpenFile)
{
    scripted([](ScriptedFiles &s) {
        const std::string plain = "forty bytes of plaintext, in three block";
        ASSERT_EQ(plain.size(), 40u);
        const std::string stored = ecb(padded(plain));
        s.open("/f", 40);
        std::string out;

        s.answer(fileReply(stored.substr(0, 16)));
        EXPECT_EQ(tarvo_read("/f", &out, 10, 5), 16);
        EXPECT_EQ(out, plain.substr(5, 10));
        auto request = s.request();
        ASSERT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_oread);
        ASSERT_NE(request->choice.tarvov1.choice.oread.offset, nullptr);
        EXPECT_EQ(*request->choice.tarvov1.choice.oread.offset, 0);
        EXPECT_EQ(*request->choice.tarvov1.choice.oread.size, 16);

        // 4 bytes at 44: past the plaintext, inside the last stored block.
        out = "untouched";
        s.answer(fileReply(stored.substr(32)));
        EXPECT_EQ(tarvo_read("/f", &out, 4, 44), 16);
        EXPECT_EQ(out, "");
        request = s.request();
        EXPECT_EQ(*request->choice.tarvov1.choice.oread.offset, 32);
        EXPECT_EQ(*request->choice.tarvov1.choice.oread.size, 16);

        // Across the last block: the pad is cut off.
        s.answer(fileReply(stored.substr(16)));
        EXPECT_EQ(tarvo_read("/f", &out, 30, 20), 32);
        EXPECT_EQ(out, plain.substr(20));
        s.request();

        // A last block whose pad byte is 0, and data that is not whole
        // blocks: corrupted. A file opened with forgetOnError is closed.
        std::string badEnd = padded(plain);
        badEnd[47] = 0;
        s.answer(fileReply(ecb(badEnd).substr(32)));
        EXPECT_EQ(tarvo_read("/f", &out, 4, 36), TARVO_EBROKENDATA);
        EXPECT_EQ(lastError(), "Data is corrupted");
        s.request();
        EXPECT_TRUE(s.isOpen("/f"));
        s.open("/f", 40, true);
        s.answer(fileReply(stored.substr(0, 8)));
        s.answer(okReplyBytes());
        EXPECT_EQ(tarvo_read("/f", &out, 4, 4), TARVO_EBROKENDATA);
        EXPECT_EQ(lastError(), "Data is corrupted");
        s.request();
        request = s.request();
        EXPECT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_close);
        EXPECT_FALSE(s.isOpen("/f"));
    });
}

// The server's error answers: mapped onto result codes with the server's
// text, and a file opened with forgetOnError forgotten by store, ranged
// read and write (never by the whole-file read or the close).
TEST(TarvoFilesErrors, ServerRefusalsMapAndForget)
{
    struct Code {
        long value;
        int result;
    };
    const Code codes[] = {{7, TARVO_EBADARG},      {9, TARVO_ENOTFOUND},   {13, TARVO_EBROKENDATA},
                          {14, TARVO_ELOCKED},     {15, TARVO_ERANGE},     {18, TARVO_EGENERAL},
                          {19, TARVO_EPERMISSION}, {22, TARVO_EBLOCKSIZE}, {40, TARVO_EGENERAL}};
    struct Operation {
        const char *name;
        std::function<int()> call;
        bool forgets;
    };
    static std::string out;
    static uint8_t data[48] = {1, 2, 3};
    const Operation operations[] = {
        {"store", [] { return tarvo_store("/f", data, 16, false); }, true},
        {"whole-block write", [] { return tarvo_write("/f", data, 16, 16); }, true},
        {"append", [] { return tarvo_append("/f", data, 32); }, true},
        {"ranged read", [] { return tarvo_read("/f", &out, 5, 3); }, true},
        {"whole read", [] { return tarvo_getentirefile("/f", &out); }, false},
        {"close", [] { return tarvo_closefile("/f"); }, false},
    };
    scripted([&](ScriptedFiles &s) {
        for (const Operation &op : operations) {
            for (const Code &code : codes) {
                for (bool forget : {false, true}) {
                    s.open("/f", 32, forget);
                    s.answer(errorReply(code.value, "refused here"));
                    EXPECT_EQ(op.call(), code.result) << op.name << " code " << code.value;
                    EXPECT_EQ(lastError(), "refused here") << op.name;
                    EXPECT_EQ(s.isOpen("/f"), !(forget && op.forgets)) << op.name << " forget " << forget;
                    s.request();
                    EXPECT_TRUE(s.silent()) << op.name;
                    tarvo::session().OpenedFiles.clear();
                }
            }
            // An answer of the wrong kind.
            s.open("/f", 32, true);
            const bool reads = std::string(op.name).find("read") != std::string::npos;
            s.answer(reads ? okReplyBytes() : fileReply(ecb(padded("x"))));
            EXPECT_EQ(op.call(), TARVO_EPROTOCOL) << op.name;
            EXPECT_EQ(lastError(), "Invalid TARVO reply.") << op.name;
            s.request();
            tarvo::session().OpenedFiles.clear();
        }
        // Without an answer at all the call fails with -9 and the file
        // stays open.
        tarvo_set_timeout(200);
        s.open("/f", 32, true);
        EXPECT_EQ(tarvo_store("/f", data, 16, false), TARVO_EIO);
        EXPECT_TRUE(s.isOpen("/f"));
        s.request();
    });
}

// Closing: an unfinished file gets its closing block first; a refused close
// or closing block keeps the file open, so the close can be repeated.
TEST(TarvoFilesErrors, CloseKeepsTheFileUntilTheServerAgrees)
{
    scripted([](ScriptedFiles &s) {
        tarvo::Filecache &e = s.open("/f", 32);
        e.unfinished = true;
        s.answer(errorReply(16, "full"));
        EXPECT_EQ(tarvo_closefile("/f"), TARVO_ELIMITS);
        EXPECT_TRUE(s.isOpen("/f"));
        auto request = s.request();
        ASSERT_EQ(request->present, Request_PR_tarvov2);
        ASSERT_EQ(request->choice.tarvov2.present, RequestTarvoV2_PR_owrite);
        const WriteFileCommandV2_t &w = request->choice.tarvov2.choice.owrite;
        EXPECT_EQ(*w.offset, 32);
        EXPECT_EQ(*w.realsize, 32);
        EXPECT_EQ(unecb(halvane::asn1::octets(w.data)), std::string(16, '\x10'));
        EXPECT_TRUE(s.silent());

        s.answer(okReplyBytes());
        s.answer(errorReply(14, "busy"));
        EXPECT_EQ(tarvo_closefile("/f"), TARVO_ELOCKED);
        EXPECT_TRUE(s.isOpen("/f"));
        EXPECT_FALSE(tarvo::session().OpenedFiles.at("/f").unfinished);
        s.request();
        request = s.request();
        EXPECT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_close);
        EXPECT_EQ(s.lastSid, kSid);

        s.answer(okReplyBytes());
        EXPECT_EQ(tarvo_closefile("/f"), 0);
        EXPECT_FALSE(s.isOpen("/f"));
        s.request();
        EXPECT_EQ(tarvo_closefile("/f"), TARVO_EBADARG);
        EXPECT_EQ(lastError(), "Not opened");

        // An open refused by the server leaves nothing open here.
        s.answer(errorReply(9, "no such file"), 900);
        tarvo::state().nextSID = 900;
        EXPECT_EQ(tarvo_openfile("/missing", TARVO_MODE_NORMAL, false), TARVO_ENOTFOUND);
        EXPECT_FALSE(s.isOpen("/missing"));
        request = s.request();
        ASSERT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_open);
        EXPECT_EQ(request->choice.tarvov1.choice.open.mode, 0);
        EXPECT_EQ(request->choice.tarvov1.choice.open.key, nullptr);
        s.answer(fileReply(""), 901);
        EXPECT_EQ(tarvo_openfile("/missing", TARVO_MODE_OVERWRITE, false), TARVO_EPROTOCOL);
        EXPECT_EQ(lastError(), "Invalid TARVO reply.");
        EXPECT_FALSE(s.isOpen("/missing"));
        s.request();
    });
}

// The requests of writes into an open file: whole blocks inside the file
// go unpadded without any read; an unaligned write reads its edge block and
// merges it; a write reaching the end keeps the new tail.
TEST(TarvoFilesErrors, WritesIntoAnOpenFileSendTheSmallestRun)
{
    scripted([](ScriptedFiles &s) {
        std::string plain(64, '\0');
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>('A' + i % 26);
        const std::string sixteen = "0123456789ABCDEF";
        s.open("/f", 64);

        s.answer(okReplyBytes());
        ASSERT_EQ(tarvo_write("/f", reinterpret_cast<const uint8_t *>(sixteen.data()), 16, 16), 0) << lastError();
        auto request = s.request();
        ASSERT_EQ(request->choice.tarvov2.present, RequestTarvoV2_PR_owrite);
        const WriteFileCommandV2_t &w = request->choice.tarvov2.choice.owrite;
        EXPECT_EQ(*w.offset, 16);
        EXPECT_EQ(*w.realsize, 64);
        EXPECT_EQ(unecb(halvane::asn1::octets(w.data)), sixteen);
        EXPECT_TRUE(s.silent());
        plain.replace(16, 16, sixteen);

        // 3 bytes at 40: the block at 32 is read, merged and sent unpadded.
        s.answer(fileReply(ecb(plain.substr(32, 16))));
        s.answer(okReplyBytes());
        ASSERT_EQ(tarvo_write("/f", reinterpret_cast<const uint8_t *>("xyz"), 3, 40), 0) << lastError();
        request = s.request();
        EXPECT_EQ(request->choice.tarvov1.present, RequestTarvoV1_PR_oread);
        EXPECT_EQ(*request->choice.tarvov1.choice.oread.offset, 32);
        request = s.request();
        plain.replace(40, 3, "xyz");
        const WriteFileCommandV2_t &w2 = request->choice.tarvov2.choice.owrite;
        EXPECT_EQ(*w2.offset, 32);
        EXPECT_EQ(unecb(halvane::asn1::octets(w2.data)), plain.substr(32, 16));

        // 10 bytes at 60 run past the end: the last block is read, the
        // run padded, the new tail kept (70 mod 16 = 6 bytes).
        s.answer(fileReply(ecb(plain.substr(48, 16)) + ecb(std::string(16, '\x10'))));
        s.answer(okReplyBytes());
        ASSERT_EQ(tarvo_write("/f", reinterpret_cast<const uint8_t *>("0123456789"), 10, 60), 0) << lastError();
        s.request();
        request = s.request();
        plain.resize(60);
        plain += "0123456789";
        const WriteFileCommandV2_t &w3 = request->choice.tarvov2.choice.owrite;
        EXPECT_EQ(*w3.offset, 48);
        EXPECT_EQ(*w3.realsize, 70);
        EXPECT_EQ(unecb(halvane::asn1::octets(w3.data)), padded(plain.substr(48)));
        EXPECT_EQ(tarvo::session().OpenedFiles.at("/f").size, 70u);
        EXPECT_EQ(asText(tarvo::session().OpenedFiles.at("/f").tail), plain.substr(64));

        // Appending 2 more bytes needs no read: the tail is known.
        s.answer(okReplyBytes());
        ASSERT_EQ(tarvo_append("/f", reinterpret_cast<const uint8_t *>("!!"), 2), 0) << lastError();
        request = s.request();
        const WriteFileCommandV2_t &w4 = request->choice.tarvov2.choice.owrite;
        EXPECT_EQ(*w4.offset, 64);
        EXPECT_EQ(*w4.realsize, 72);
        EXPECT_EQ(unecb(halvane::asn1::octets(w4.data)), padded(plain.substr(64) + "!!"));
        EXPECT_TRUE(s.silent());
    });
}
