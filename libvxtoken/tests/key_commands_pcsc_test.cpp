// The key-command cases over the real reader path: the keysim program as
// the card of vpcd's reader behind a private pcscd, the key opened by its
// reader name through the library's PC/SC key. What the key received is
// read from keysim's own log of APDU headers, its state from its state
// folder, and its fault switches are set over its control socket. Beside
// the shared cases: a key taken out of the reader, and a card reset by
// another program, after which the key answers 6E00 until selected again.
#include <stdio.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_commands_cases.h"
#include <halvane/reader_rig.h>
#include "vxtoken.h"

namespace {

using namespace keycmdtest;

class ReaderKeyRig : public KeyRig {
public:
    // keysim keeps the card in a folder of this test (a later --state wins).
    ReaderKeyRig() : rig_({"--state", state_ / "card"}) {}
    ~ReaderKeyRig() override { vxtoken_closeToken(handle_); }

    ::testing::AssertionResult open()
    {
        if (!state_.ok())
            return ::testing::AssertionFailure() << "no temporary folder";
        ::testing::AssertionResult ready = rig_.ready();
        if (!ready)
            return ready;
        TokenInfo *info = vxtoken_tokenInfoFromString((std::string("PCSC:") + pcsctest::kReader).c_str());
        handle_ = vxtoken_openToken(info);
        vxtoken_freeTokenInfo(info);
        if (!handle_)
            return ::testing::AssertionFailure() << "the key did not open\n" << rig_.logs();
        forget();
        return ::testing::AssertionSuccess();
    }

    _TokenHandle *handle() override { return handle_; }
    void addFault(int ins, int p1, uint16_t sw, int count) override
    {
        char line[64];
        auto field = [](int value) {
            char text[12];
            if (value < 0)
                return std::string("*");
            snprintf(text, sizeof text, "%02X", value);
            return std::string(text);
        };
        snprintf(line, sizeof line, "fault %s %s %04X %d", field(ins).c_str(), field(p1).c_str(), sw, count);
        std::string answer = rig_.control(line);
        EXPECT_EQ(answer.rfind("ok", 0), 0u) << line << ": " << answer;
    }
    void clearFaults() override { EXPECT_EQ(rig_.control("fault clear").rfind("ok", 0), 0u); }
    void forget() override { logOffset_ = rig_.keyLog().size(); }
    // keysim logs each APDU it answered as "<command> CLAINSP1P2 len=N -> SW ...".
    std::vector<Received> received() override
    {
        static const std::regex answered(" ([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2}) len=([0-9]+) -> ");
        std::string log = rig_.keyLog();
        std::vector<Received> out;
        if (log.size() < logOffset_)
            return out;
        std::string recent = log.substr(logOffset_);
        size_t start = 0;
        while (start < recent.size()) {
            size_t end = recent.find('\n', start);
            if (end == std::string::npos)
                break;
            std::string line = recent.substr(start, end - start);
            start = end + 1;
            std::smatch m;
            if (!std::regex_search(line, m, answered))
                continue;
            auto byte = [&](int i) { return static_cast<unsigned char>(std::stoul(m[i].str(), nullptr, 16)); };
            out.push_back({byte(2), byte(3), byte(4), static_cast<size_t>(std::stoul(m[5].str()))});
        }
        return out;
    }
    keysim::CardState card() override
    {
        std::string error;
        std::optional<keysim::CardState> state = keysim::readCardState(state_ / "card", &error);
        EXPECT_TRUE(state.has_value()) << "keysim's state: " << error;
        return state.value_or(keysim::CardState{});
    }

    std::string logs() const { return rig_.logs(); }
    pcsctest::ReaderRig &reader() { return rig_; }

private:
    pcsctest::TempDir state_;
    pcsctest::ReaderRig rig_;
    _TokenHandle *handle_ = nullptr;
    size_t logOffset_ = 0;
};

class ReaderKeyCommandCases : public ::testing::TestWithParam<size_t> {};

TEST_P(ReaderKeyCommandCases, Run)
{
    pcsctest::runIsolated([] {
        ReaderKeyRig rig;
        ASSERT_TRUE(rig.open());
        keyCommandCases()[GetParam()].run(rig);
        if (::testing::Test::HasFailure())
            ADD_FAILURE() << rig.logs();
    });
}

INSTANTIATE_TEST_SUITE_P(OverPcscd, ReaderKeyCommandCases, ::testing::Range<size_t>(0, keyCommandCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(keyCommandCases()[info.param].name);
                         });

uint32_t referencesOf(const VXTokenContext &ctx) { return std::atomic_ref<uint32_t>(*ctx.refCount).load(); }

TEST(ReaderKeyCommands, KeyTakenOutOfTheReaderIsRefused)
{
    pcsctest::runIsolated([] {
        ReaderKeyRig rig;
        ASSERT_TRUE(rig.open());
        VXTokenContext ctx = vxtoken_getContext();
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, rig.handle()), 0);
        unsigned char random[8];
        EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);

        // The context forms refuse before sending and keep the context's
        // reference count; the handle form reports the failed exchange.
        ASSERT_TRUE(rig.reader().eject()) << rig.logs();
        rig.forget();
        const Bytes data = patterned(16, 1);
        EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), kInvalidHandle);
        EXPECT_EQ(vxtoken_deriveKey(ctx, data.data(), 16, random, 8), kInvalidHandle);
        EXPECT_EQ(referencesOf(ctx), 1u);
        EXPECT_GT(vxtoken_getRandom(rig.handle(), random, 8), 0xFFu);
        EXPECT_TRUE(rig.received().empty());

        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr), 0);
        vxtoken_releaseContext(ctx);
    });
}

TEST(ReaderKeyCommands, CardResetByAnotherProgramIsRepaired)
{
    pcsctest::runIsolated([] {
        ReaderKeyRig rig;
        ASSERT_TRUE(rig.open());
        const Bytes data = patterned(24, 0x30);
        unsigned char first[16], again[16];
        ASSERT_EQ(vxtoken_deriveKey(rig.handle(), data.data(), 24, first, 16), 0u);

        // After the reset the key has no application selected and answers
        // 6E00: the library reconnects, is refused, selects the application
        // again and repeats the command.
        pcsctest::OtherClient &other = rig.reader().watcher();
        ASSERT_EQ(other.connect(), SCARD_S_SUCCESS);
        ASSERT_EQ(other.reset(), SCARD_S_SUCCESS);
        other.disconnect();
        rig.forget();
        ASSERT_EQ(vxtoken_deriveKey(rig.handle(), data.data(), 24, again, 16), 0u) << rig.logs();
        EXPECT_EQ(Bytes(again, again + 16), Bytes(first, first + 16));
        std::vector<Received> got = rig.received();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0].p1, ':') << "the lookup";
        EXPECT_EQ(got[1].ins, 0xA4) << "refused, then the application selected again";
        EXPECT_EQ(got[2].p1, ':') << "and the lookup repeated";
    });
}

}  // namespace
