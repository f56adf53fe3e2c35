// Numbers of the front-end conversation: the handler numbers that name an
// operation and the factors inside it, the sub-session identifiers, the
// status member of a session message, and the result statuses an operation
// ends with (the front end's own in its final message, and the token
// library's for failures on this side).
#ifndef HALVANE_WIRE_FRONTEND_H
#define HALVANE_WIRE_FRONTEND_H

namespace halvane::wire::frontend {

// handlerType of a session message. An operation's conversation carries its
// own number on the key's messages; the access-code proof and the session
// key have numbers of their own.
namespace handler {
inline constexpr long kNone = 0;
inline constexpr long kAuth = 1;
inline constexpr long kUploadCode = 2;
inline constexpr long kCreateToken = 3;
inline constexpr long kNewUser = 4;
inline constexpr long kNewMaster = 5;
inline constexpr long kCopyToken = 6;
inline constexpr long kMasterToken = 7;
inline constexpr long kNormalToken = 8;
inline constexpr long kDeleteCode = 9;
inline constexpr long kAccessCode = 10;  // the access-code proof (SRP)
inline constexpr long kDeleteToken = 13;
inline constexpr long kSetPassword = 14;
inline constexpr long kChangePassword = 15;
inline constexpr long kResetPassword = 16;
inline constexpr long kUserCommands = 17;
inline constexpr long kUpgradeCode = 18;
inline constexpr long kCreateMasterToken = 19;
inline constexpr long kSessionKey = 20;  // the session key message
inline constexpr long kNewKeySet = 21;
inline constexpr long kSetupRecovery = 22;
inline constexpr long kEmployRecovery = 23;
inline constexpr long kAddKeySet = 24;
}  // namespace handler

// ssid of a session message: the final status, the key's channel, the
// access-code proof and the session key.
namespace ssid {
inline constexpr long kFinal = 0;
inline constexpr long kKey = 1;
inline constexpr long kAccessCode = 5;
inline constexpr long kSessionKey = 6;
}  // namespace ssid

// The status member of the final session message.
namespace sessionStatus {
inline constexpr long kOk = 0;
inline constexpr long kFail = 1;
}  // namespace sessionStatus

// Result statuses of an operation.
namespace status {
inline constexpr int kOk = 200;
inline constexpr int kDone = 201;
inline constexpr int kBadRequest = 400;
inline constexpr int kWrongCode = 402;
inline constexpr int kNotAllowed = 403;
inline constexpr int kNotRegistered = 404;
inline constexpr int kNotAcceptable = 406;  // no key application, or an unexpected state
inline constexpr int kTimedOut = 408;       // the front end waited too long
inline constexpr int kKeyNotVerified = 422;
inline constexpr int kNotPersonalised = 410;
inline constexpr int kKeySetNotActivated = 421;  // the key's KeySet is not fully activated
inline constexpr int kInternalError = 500;
inline constexpr int kUnknownOperation = 501;
inline constexpr int kAuthenticationRequired = 502;
inline constexpr int kUnavailable = 503;  // also: no connection to the front end
inline constexpr int kConnectionLost = 504;
inline constexpr int kProtocolError = 505;
inline constexpr int kCancelledByHost = 590;  // the host cancelled the operation
inline constexpr int kCancelled = 603;        // the user declined
inline constexpr int kUserTimeout = 605;      // the user did not answer in time
}  // namespace status

}  // namespace halvane::wire::frontend

#endif
