/*
 * Runs the client side of the access-code exchange for one token session. init creates an SRPUser
 * for the fixed group, and then handleMessage decodes each front-end message and hands it to step.
 * step sends A on init, asks for the code and answers a host challenge with M1, and checks the
 * host's M2 before replying ok. It also seals a new verifier for a newVerifierRequest. The code
 * comes from requestPassword and lives in password_; CodeUse releases it after the step unless the
 * session allows several passwords, and cleanup always releases it.
 */
#include "SRPPassword.h"

#include <string.h>

#include <exception>

#include <crypto++/secblock.h>

#include "AccessCodeCrypto.h"
#include "AsnEncoderWrapper.h"
#include "SRPError.h"
#include "SRPUser.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "asn1_codec.h"
#include "log.h"
#include "wire/frontend.h"

extern "C" {
#include "SRPMessage.h"
}

namespace vxtoken {

namespace fe = halvane::wire::frontend;

namespace {

const char decodeFailedText[] = "Internal error, failed to decode SRPMessage";
const char unexpectedMessageText[] = "Internal error, unexpected message received";
const char hostAuthFailedText[] = "Internal error, host authentication failed";
const char badVerifierKeySettingText[] = "Internal error, the new verifier key setting is not valid";
const char iterationsOutOfRangeText[] = "Internal error, recovery key iteration count out of range";
const char keyLengthOutOfRangeText[] = "Internal error, recovery key length out of range";
const char badRecoveryRequestText[] = "Internal error, incomplete recovery key request";

// The configured key is copied with sizeof fixed into a block of newVerifierKeyLength octets, so
// the two lengths must be equal or the memcpy in answerNewVerifierRequest would overrun or leave
// octets unset.
static_assert(UserConfig::newVerifierKeyLength == newVerifierKeyLength,
              "the configured new-verifier key seals the box like K");

SRPBytesView octetsOf(const uint8_t *buf, int size)
{
    // A null buffer or a size of zero or less gives an empty view, so a negative ASN.1 size never
    // becomes a huge size_t.
    return buf && size > 0 ? SRPBytesView(buf, static_cast<size_t>(size)) : SRPBytesView();
}

SRPBytesView codeOctets(const char *code)
{
    // The code's octets without the terminating NUL, so it ends at its first NUL.
    return SRPBytesView(reinterpret_cast<const uint8_t *>(code), strlen(code));
}

// Public octets that still deserve not to linger (a verifier allows guessing
// the code offline).
void wipe(SRPBytes &bytes)
{
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

// Releases the code after one use when the scope ends, on every path,
// exceptions included; with the multi-password flag it stays.
class CodeUse {
public:
    explicit CodeUse(SRPPassword &factor) : factor_(factor) {}
    // destroyPassword(false) does nothing in a multi-password session, so there the code survives
    // the step.
    ~CodeUse() { factor_.destroyPassword(false); }
    CodeUse(const CodeUse &) = delete;
    CodeUse &operator=(const CodeUse &) = delete;

private:
    SRPPassword &factor_;
};

}  // namespace

SRPPassword::SRPPassword(SRPPasswordCallback callback, VXTokenContext ctx)
    : AuthFactor(AUTH_FACTOR_PASSWORD), callback_(callback), context_(ctx)
{}

SRPPassword::~SRPPassword() = default;

int SRPPassword::init(VadiDISession *session, void *, unsigned long *length)
{
    session_ = session;
    // init itself never replies, so the reply length is always 0.
    if (length)
        *length = 0;
    multiPassword_ = session && session->isMultiPasswordScenario();
    challengeSent_ = false;
    // Reset first, so that when the constructor throws srp_ stays null and step refuses every
    // later message as unexpected.
    srp_.reset();
    try {
        srp_ = std::make_unique<SRPUser>(defaultModulus(), CryptoPP::Integer(defG), defExponentBits);
    } catch (const std::exception &e) {
        setError(-1, "Internal error, cannot start the access code exchange: %s", e.what());
        return -1;
    }
    return 0;
}

// Forced, so even a multi-password session leaves no code behind.
void SRPPassword::cleanup(VadiDISession *) { destroyPassword(true); }

int SRPPassword::handleMessage(const void *message, unsigned long length, void *reply, unsigned long *replyLength)
{
    // The capacity is read before the length is zeroed, so every failure path leaves the caller
    // with length 0.
    const unsigned long capacity = replyLength ? *replyLength : 0;
    if (replyLength)
        *replyLength = 0;

    std::vector<uint8_t> encoded;
    int result;
    // Whatever the engine or the codecs throw ends this step as a failure:
    // the session turns it into a status and cleans up as for any other.
    try {
        result = step(message, length, encoded);
    } catch (const SRPError &e) {
        setError(-1, "%s", e.what());
        result = -1;
    } catch (const std::exception &e) {
        setError(-1, "Internal error, access code exchange failed: %s", e.what());
        result = -1;
    } catch (...) {
        setError(-1, "Internal error, access code exchange failed");
        result = -1;
    }
    if (result != 0)
        return -1;

    // The reply is copied only when it fits whole; with a capacity of 100 and 110 encoded octets
    // the step fails and *replyLength stays 0.
    if (!reply || !replyLength || encoded.size() > capacity) {
        setError(-1, "Internal error, reply buffer too small");
        return -1;
    }
    if (!encoded.empty())
        memcpy(reply, encoded.data(), encoded.size());
    *replyLength = encoded.size();
    return 0;
}

namespace {

// DER of an SRPMessage of the given kind carrying bytes (none for ok); false
// with the error set on the factor when it cannot be encoded.
bool encodeReply(EObject &owner, SRPMessage_PR kind, SRPBytesView bytes, std::vector<uint8_t> &out)
{
    auto message = halvane::asn1::Value<SRPMessage_t>::make(asn_DEF_SRPMessage);
    if (!message) {
        owner.setError(-1, "Cannot allocate memory.");
        return false;
    }
    message->present = kind;
    bool filled = true;
    // Only the three kinds that carry octets fill a field; ok and the others go out with no
    // content.
    switch (kind) {
    case SRPMessage_PR_clientChallenge:
        filled = halvane::asn1::setUnsigned(message->choice.clientChallenge, bytes.data(), bytes.size());
        break;
    case SRPMessage_PR_clientCryptogram:
        filled = halvane::asn1::setOctets(message->choice.clientCryptogram, bytes.data(), bytes.size());
        break;
    case SRPMessage_PR_newVerifier:
        filled = halvane::asn1::setOctets(message->choice.newVerifier, bytes.data(), bytes.size());
        break;
    default:
        break;
    }
    if (!filled) {
        owner.setError(-1, "Cannot allocate memory.");
        return false;
    }
    AsnEncoderWrapper encoder;
    if (encoder.encode(&asn_DEF_SRPMessage, message.get()) != 0) {
        owner.setError(-1, "%s", encoder.getError());
        return false;
    }
    out.assign(encoder.getEncodedData(), encoder.getEncodedData() + encoder.getEncodedSize());
    return true;
}

}  // namespace

int SRPPassword::step(const void *message, unsigned long length, std::vector<uint8_t> &reply)
{
    // A null message is decoded as 0 octets and refused with the same text as a decode failure.
    auto decoded = halvane::asn1::berDecode<SRPMessage_t>(asn_DEF_SRPMessage, message, message ? length : 0);
    if (!message || !decoded.ok()) {
        setError(-1, decodeFailedText);
        return -1;
    }
    const SRPMessage_t &srpMessage = *decoded.value;
    if (!srp_) {
        // No session has started an exchange with this factor.
        setError(-1, unexpectedMessageText);
        return -1;
    }

    switch (srpMessage.present) {
    case SRPMessage_PR_init: {
        SRPBytes A = srp_->getChallenge();
        // Only after A has gone out may a host challenge be answered.
        challengeSent_ = true;
        return encodeReply(*this, SRPMessage_PR_clientChallenge, A, reply) ? 0 : -1;
    }
    case SRPMessage_PR_hostChallenge:
        return answerHostChallenge(&srpMessage.choice.hostChallenge, reply);
    case SRPMessage_PR_hostCryptogram: {
        const OCTET_STRING_t &M2 = srpMessage.choice.hostCryptogram;
        // A false answer means the host's proof was wrong, and the step fails. A true one later
        // lets a newVerifierRequest seal under K.
        if (!srp_->authenticate(octetsOf(M2.buf, M2.size))) {
            setError(-1, hostAuthFailedText);
            return -1;
        }
        return encodeReply(*this, SRPMessage_PR_ok, {}, reply) ? 0 : -1;
    }
    case SRPMessage_PR_newVerifierRequest:
        return answerNewVerifierRequest(&srpMessage.choice.newVerifierRequest, reply);
    default:
        // The client's own messages, and none chosen.
        setError(-1, unexpectedMessageText);
        return -1;
    }
}

int SRPPassword::answerHostChallenge(const void *challenge, std::vector<uint8_t> &reply)
{
    const auto &hostChallenge = *static_cast<const SRPHostChallenge_t *>(challenge);
    // A challenge before our own A cannot lead to a proof: refuse it before
    // the user is asked for the code.
    if (!challengeSent_) {
        setError(-1, unexpectedMessageText);
        return -1;
    }
    SRPBytesView salt = octetsOf(hostChallenge.salt.buf, hostChallenge.salt.size);
    // The salt is kept so that a later newVerifierRequest with empty content reuses it.
    salt_.assign(salt.begin(), salt.end());
    SRPBytesView B = octetsOf(hostChallenge.challenge.buf, hostChallenge.challenge.size);

    const char *code = requestPassword(SRP_PASSWORD_ENTER);
    if (!code)
        return -1;
    // Declared only once a code exists; on a cancel requestPassword has already cleared it.
    CodeUse use(*this);
    // An empty user name is used, with the code's raw octets as P.
    SRPBytes M1 = srp_->getAuthCryptogram(SRPBytesView(), codeOctets(code), salt_, B);
    return encodeReply(*this, SRPMessage_PR_clientCryptogram, M1, reply) ? 0 : -1;
}

int SRPPassword::answerNewVerifierRequest(const void *request, std::vector<uint8_t> &reply)
{
    const auto &content = *static_cast<const OCTET_STRING_t *>(request);
    // Forced out so requestPassword cannot hand back the current code: the user is always asked
    // for the new one, even in a multi-password session.
    destroyPassword(true);

    // The box key: the session key K when the front end proved in this
    // session that it holds the current verifier; otherwise (a first code,
    // with no code to prove) the shared new-verifier key of the settings.
    // Taken before the user is asked, so a broken setting costs no typing.
    CryptoPP::SecByteBlock key(newVerifierKeyLength);
    if (srp_->isHostAuthenticated()) {
        key = srp_->getKey();
    } else {
        uint8_t fixed[UserConfig::newVerifierKeyLength];
        const bool ok = UserConfig::getInstance()->getNewVerifierKey(fixed);
        if (ok)
            memcpy(key.begin(), fixed, sizeof fixed);
        // The stack copy of the configured key is wiped on both paths.
        explicit_bzero(fixed, sizeof fixed);
        if (!ok) {
            error("%s: setting %s is not 64 hex digits", "newVerifier", UserConfig::newVerifierKeyName);
            setError(fe::status::kInternalError, badVerifierKeySettingText);
            return -1;
        }
        debug("%s: sealing under the configured new verifier key", "newVerifier");
    }

    const char *code = requestPassword(SRP_PASSWORD_NEW);
    if (!code)
        return -1;
    CodeUse use(*this);
    SRPBytesView salt = octetsOf(content.buf, content.size);
    // Empty content keeps the salt of this session's host challenge.
    if (!salt.empty())
        salt_.assign(salt.begin(), salt.end());

    SRPBytes verifier = srp_->createVerifier(codeOctets(code), salt_);
    SRPBytes sealed;
    try {
        sealed = sealNewVerifier(verifier, key);
    } catch (...) {
        wipe(verifier);
        throw;
    }
    wipe(verifier);
    return encodeReply(*this, SRPMessage_PR_newVerifier, sealed, reply) ? 0 : -1;
}

int SRPPassword::setPassword(const char *text) { return password_.assign(text, maxPasswordLength) ? 0 : -1; }

const char *SRPPassword::requestPassword(SRPPasswordType type)
{
    // A code set through setPassword or kept by a multi-password session is used without calling
    // back.
    if (password_.has()) {
        debug("%s: using stored password", "requestPassword");
        return password_.get();
    }
    if (!callback_) {
        setError(fe::status::kInternalError, "Internal error, no access code callback function is provided");
        return nullptr;
    }
    // A zero from the callback is a refusal; the session's GUI time-out tells a timeout apart from
    // a cancel, and either way any partly set code is cleared.
    if (callback_(type, context_) == 0) {
        if (session_ && session_->guiTimedOut())
            setError(fe::status::kUserTimeout, "Timeout occurred while entering access code");
        else
            setError(fe::status::kCancelled, "User has cancelled the operation");
        password_.clear();
        return nullptr;
    }
    // A callback that returns non-zero without calling setPassword leaves the empty string as the
    // code.
    if (!password_.has() && !password_.assign("")) {
        setError(-1, "Cannot allocate memory.");
        return nullptr;
    }
    return password_.get();
}

void SRPPassword::destroyPassword(bool force)
{
    // A multi-password session keeps its code unless the release is forced.
    if (multiPassword_ && !force)
        return;
    debug("%s: freeing memory", "destroyPassword");
    password_.clear();
}

bool SRPPassword::getRecoveryKey(bool newCode, uint64_t keyLength, int64_t iterations, const void *salt,
                                 uint64_t saltLength, void *out)
{
    // Checked before the user is asked: a request outside these bounds is
    // refused whatever the code.
    if (iterations < minRecoveryIterations || iterations > maxRecoveryIterations) {
        setError(fe::status::kInternalError, iterationsOutOfRangeText);
        return false;
    }
    if (keyLength > maxRecoveryKeyLength) {
        setError(fe::status::kInternalError, keyLengthOutOfRangeText);
        return false;
    }
    // Null pointers are accepted only with a length of zero, for example an empty salt passed as
    // NULL with saltLength 0.
    if ((keyLength > 0 && !out) || (saltLength > 0 && !salt)) {
        setError(fe::status::kInternalError, badRecoveryRequestText);
        return false;
    }

    try {
        const char *code = requestPassword(newCode ? SRP_PASSWORD_NEW : SRP_PASSWORD_ENTER);
        if (!code)
            return false;
        CodeUse use(*this);
        // The derived key stays in memory that is wiped on release; only the copy in out remains.
        CryptoPP::SecByteBlock key(static_cast<size_t>(keyLength));
        // When salt is null the view is empty, whatever saltLength says.
        SRPBytesView saltOctets(static_cast<const uint8_t *>(salt), salt ? static_cast<size_t>(saltLength) : 0);
        deriveRecoveryKey(codeOctets(code), saltOctets, static_cast<unsigned int>(iterations), key.begin(), key.size());
        if (!key.empty())
            memcpy(out, key.begin(), key.size());
        return true;
    } catch (const std::exception &e) {
        setError(-1, "Internal error, recovery key derivation failed: %s", e.what());
        return false;
    } catch (...) {
        setError(-1, "Internal error, recovery key derivation failed");
        return false;
    }
}

}  // namespace vxtoken
