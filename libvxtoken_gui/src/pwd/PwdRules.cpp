/*
 * Checks codes against the rule and makes codes from random bytes: makePwd maps one random 32-bit
 * value to each alphabet character, and generatePwd repeats it until checkPwd accepts the result.
 */
#include "pwd/PwdRules.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <vector>

#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

namespace {

std::atomic<PwdRandomSource> randomSource{&::getrandom};

// The C locale's letter-or-digit class, for bytes below 0x80 only.
bool allowedByte(unsigned char c)
{
    // Refuses every byte with the high bit set, which covers every byte of a multibyte UTF-8
    // character.
    if (c & 0x80)
        return false;
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Fills buffer completely with random bytes; false when the source fails.
bool fillRandom(unsigned char *buffer, size_t length)
{
    // Loaded once, so a swap during the fill does not mix two sources.
    const PwdRandomSource source = randomSource.load();
    size_t done = 0;
    while (done < length) {
        const ssize_t got = source(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A source returning 0 would loop for ever, so it counts as failure.
        if (got == 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

PwdRandomSource setPwdRandomSource(PwdRandomSource source)
{
    return randomSource.exchange(source ? source : &::getrandom);
}

}  // namespace VEXLOR

int PWDChecker(const char *code)
{
    if (!code)
        code = "";
    size_t length = 0;
    // Stops at the first refused byte: "ab c" gives kPwdIllegalSymbol, not kPwdTooShort.
    for (const char *p = code; *p; ++p, ++length) {
        if (!VEXLOR::allowedByte(static_cast<unsigned char>(*p)))
            return VEXLOR::kPwdIllegalSymbol;
    }
    return length < VEXLOR::kMinPwdLength ? VEXLOR::kPwdTooShort : VEXLOR::kPwdOk;
}

bool checkPwd(const char *code) { return code != nullptr && PWDChecker(code) == VEXLOR::kPwdOk; }

void makePwd(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // A size of 1 gives a count of 0: no random read, only the terminating zero.
    const size_t count = size - 1;
    // Four random bytes per character, as one unsigned 32-bit value.
    std::vector<uint32_t> values(count);
    if (count && !VEXLOR::fillRandom(reinterpret_cast<unsigned char *>(values.data()), count * sizeof(uint32_t))) {
        VEXLOR::guiLog(VXLOGGER_NOTICE, "Cannot read random data!");
        explicit_bzero(values.data(), count * sizeof(uint32_t));
        explicit_bzero(buffer, size);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        buffer[i] = VEXLOR::kPwdAlphabet[values[i] % VEXLOR::kPwdAlphabetSize];
    buffer[count] = '\0';
    if (count)
        explicit_bzero(values.data(), count * sizeof(uint32_t));
}

char *generatePwd(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return nullptr;
    // Size 8 gives seven characters, so all ten attempts fail and the buffer is wiped; a failed
    // random read leaves the empty text, which is then retried.
    for (int attempt = 0; attempt < 10; ++attempt) {
        makePwd(buffer, size);
        if (checkPwd(buffer))
            return buffer;
    }
    explicit_bzero(buffer, size);
    return nullptr;
}

bool getPswEnforcement() { return true; }

void vexlorpc_set_Pass_enforcement(bool machineDefault, unsigned value)
{
    (void)machineDefault;
    (void)value;
}

int vexlorpc_get_Pass_enforcement(bool machineDefault, unsigned *value)
{
    (void)machineDefault;
    (void)value;
    return 1;
}
