// The front end's messages as plain values, and their DER encodings: the
// `Message` envelope of the stream, `SessionMessage` (version 1, and version 2
// for the fault switch), `JavaCardMessage`, `SRPMessage` and
// `SessionKeyMessage`. Everything a peer sends is decoded with the screened
// BER decoder under a stack limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vadidi/files.h"
#include "wire/frontend.h"

namespace vadidi {

// Handler types and sub-session identifiers of the protocol, named once for
// the front end and the token library.
namespace handler = halvane::wire::frontend::handler;
namespace ssid = halvane::wire::frontend::ssid;

// ---------------------------------------------------------------- envelope

struct Envelope {
    std::int64_t sessionId = 0;
    std::optional<std::int64_t> transparentId;
    Bytes data;
};

Bytes encodeEnvelope(const Envelope &e);

enum class DecodeResult { Ok, More, Bad };
// Decodes the first envelope of data; consumed is set on Ok.
DecodeResult decodeEnvelope(ByteView data, Envelope &out, std::size_t &consumed);
// Total length of the envelope that data starts with, once its outer
// identifier and definite length have arrived (nullopt before, or for an
// indefinite length).
std::optional<std::size_t> envelopeLength(ByteView data);

// ---------------------------------------------------------- session message

struct Session {
    std::int64_t ssid = 0;
    std::int64_t handlerType = 0;
    std::optional<Bytes> payload;
    std::optional<std::int64_t> status;  // 0 ok, 1 fail
    std::optional<std::int64_t> statusCode;
    std::optional<std::int64_t> errorNumber;
};

namespace status = halvane::wire::frontend::sessionStatus;

Bytes encodeSession(const Session &s);
// The same members as version 2 (handlerType as its decimal text).
Bytes encodeSessionV2(const Session &s);

enum class SessionKind { V1, V2, NoAlternative, Undecodable };
struct ParsedSession {
    SessionKind kind = SessionKind::Undecodable;
    Session v1;  // filled for V1
};
ParsedSession parseSession(ByteView bytes);

// ------------------------------------------------------------- key messages

struct RecoveryRequestV1 {
    Bytes data;  // leading octets of the APDU
    std::int64_t keyLength = 0;
    Bytes salt;
    std::int64_t numIterations = 0;
};

struct CardMessage {
    enum class Kind {
        None,
        Init,
        MessageToCard,
        MessageFromCard,
        SaveCardReply,
        SendSavedData,
        ReplaceToken,
        GetUserData,
        UserData,
        SetUserData,
        Ok,
        GetRecoveryKey
    };
    Kind kind = Kind::None;
    // Init
    std::int64_t initType = 0;
    Bytes atr;
    std::optional<Bytes> selectReply;
    std::optional<Bytes> param;
    // the octet-string alternatives
    Bytes octets;
    // SetUserData
    Bytes key;
    Bytes data;
    // GetRecoveryKey (version 1 only; recoveryVersion 0 = no alternative)
    int recoveryVersion = 1;
    RecoveryRequestV1 recovery;
};

Bytes encodeCard(const CardMessage &m);
std::optional<CardMessage> parseCard(ByteView bytes);

// ------------------------------------------------------ access-code proof

struct SrpMessage {
    enum class Kind {
        None,
        Init,
        ClientChallenge,
        HostChallenge,
        ClientCryptogram,
        HostCryptogram,
        Ok,
        NewVerifierRequest,
        NewVerifier
    };
    Kind kind = Kind::None;
    Bytes octets;     // A (INTEGER contents), M1, M2, salt of the request, sealed verifier
    Bytes salt;       // HostChallenge
    Bytes challenge;  // HostChallenge B (INTEGER contents)
};

Bytes encodeSrp(const SrpMessage &m);
std::optional<SrpMessage> parseSrp(ByteView bytes);

// -------------------------------------------------------------- session key

struct SessionKeyMessage {
    enum class Kind { None, SessionKey, Ok };
    Kind kind = Kind::None;
    Bytes key;
};

Bytes encodeSessionKey(const SessionKeyMessage &m);
std::optional<SessionKeyMessage> parseSessionKey(ByteView bytes);

}  // namespace vadidi
