/*
 * Serves one client connection of the simulated storage server. serve() reads transport bytes into
 * a reusable buffer, cuts them into BER envelopes and passes each to handle(), which decodes the
 * request and dispatches on protocol version and command. Every request first goes through
 * admit(), which logs it with the shared Control and may swap it for a refusal the test chose.
 * Answers go through reply() with a flag for version-1 or version-2 framing, and returning false
 * from any handler ends the connection. Files this connection holds open are keyed in
 * shared_.openFiles by lockKey(), and the destructor removes those keys.
 */
#include "connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "asn1_codec.h"
#include "reply_encoding.h"
#include "request_decoding.h"

namespace tarvod::engine {

// In open mode the connection starts authorised as "default", so its storage is rooted at that
// user's folder from the first request.
Connection::Connection(Server::Shared &shared, Transport &transport, unsigned id)
    : shared_(shared), transport_(transport), sender_(shared, transport, id), id_(id)
{
    if (shared_.options.open)
        authorise("default");
}

Connection::~Connection()
{
    // shared_.openFiles is changed by every connection's thread, so the erasures happen under the
    // shared mutex.
    std::lock_guard<std::mutex> lock(shared_.mutex);
    for (const std::string &key : myOpenFiles_)
        shared_.openFiles.erase(key);
}

void Connection::serve()
{
    // Bytes [start, fill) of buffer are read but not yet answered. The
    // buffer stays with the connection, so a run of large requests
    // reuses its pages.
    std::vector<std::uint8_t> buffer;
    size_t start = 0;
    size_t fill = 0;
    // Each pass answers every complete envelope, moves the unanswered tail to the buffer's front,
    // then reads more. The loop returns on a malformed or undecodable envelope, a request over
    // kMaxRequest, a closed transport, or a handler returning false.
    for (;;) {
        // Every whole envelope buffered is answered before reading on.
        while (start < fill) {
            const std::uint8_t *data = buffer.data() + start;
            const size_t have = fill - start;
            // Incomplete means the header or body is not all buffered yet, so the inner loop stops
            // and more is read.
            const asn1::BerShape shape = asn1::berShape(data, have);
            if (shape == asn1::BerShape::Incomplete)
                break;
            if (shape == asn1::BerShape::Malformed) {
                shared_.log("[conn %u] malformed envelope; closing", id_);
                return;
            }
            PlainEnvelope plain;
            // readPlainEnvelope handles the common envelope shape without the general decoder;
            // anything it rejects is decoded with berDecode below.
            if (readPlainEnvelope(data, have, plain)) {
                // The usual form: the request is decoded where it lies.
                Message_t envelope;
                // The envelope is assembled by hand, and zeroing leaves every field not set below
                // null or zero. messageData points into buffer, which is only valid until the
                // buffer is compacted or resized; handle() finishes before either happens.
                std::memset(&envelope, 0, sizeof envelope);
                // transparentID points at this local, which lives through the handle() call of
                // this iteration.
                long transparent = plain.tid;
                envelope.sessionID = plain.sid;
                envelope.transparentID = plain.hasTid ? &transparent : nullptr;
                envelope.messageData.buf = const_cast<std::uint8_t *>(data + plain.dataAt);
                envelope.messageData.size = static_cast<int>(plain.dataSize);
                // start is advanced before handling, but data stays valid because the buffer is
                // not moved until the inner loop ends.
                start += plain.total;
                if (!handle(envelope))
                    return;
                continue;
            }
            auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, data, have);
            if (!envelope.ok()) {
                shared_.log("[conn %u] undecodable envelope; closing", id_);
                return;
            }
            start += envelope.consumed;
            if (!handle(*envelope.value))
                return;
        }
        // This compacts the buffer: with start 100 and fill 130, the 30 unanswered bytes move to
        // the front and fill becomes 30.
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, fill - start);
            fill -= start;
            start = 0;
        }
        // All whole envelopes have been answered at this point, so more than kMaxRequest pending
        // bytes means a single request is over the limit.
        if (fill > kMaxRequest) {
            shared_.log("[conn %u] request too large; closing", id_);
            return;
        }
        // When nothing is pending and the buffer has grown past kKeptBuffer, its memory is
        // released; smaller buffers are kept for reuse.
        if (fill == 0 && buffer.size() > kKeptBuffer)
            std::vector<std::uint8_t>().swap(buffer);
        // Room for the rest of an envelope whose header tells its size,
        // so a large one is read in place without regrowing the buffer.
        size_t room = kReadChunk;
        // If 1000 bytes are buffered and the header declares 50000, room becomes 49000 whenever
        // that exceeds kReadChunk. The bound of kMaxRequest + 1 keeps a huge declared size from
        // growing the buffer; such a request is then caught by the size check once its bytes
        // arrive.
        const size_t declared = declaredEnvelopeSize(buffer.data(), fill);
        if (declared > fill && declared <= kMaxRequest + 1)
            room = std::max(room, declared - fill);
        if (buffer.size() < fill + room)
            buffer.resize(fill + room);
        // Zero (end of stream) and negative (error) both end the connection.
        const long n = transport_.read(buffer.data() + fill, buffer.size() - fill);
        if (n <= 0) {
            shared_.log("[conn %u] closed", id_);
            return;
        }
        fill += static_cast<size_t>(n);
    }
}

void Connection::authorise(const std::string &user)
{
    authorised_ = true;
    user_ = user;
    storage_ = std::make_unique<Storage>(shared_.options.stateDir + "/users/" + user + "/files");
}

// lockKey drops empty components, so "a//b/" and "/a/b" both become "/a/b". Traced on "a//b/":
// "/a" is added, the empty piece between the slashes is skipped, "/b" is added, the empty tail is
// skipped, and the loop stops once pos passes the end. The user name and a NUL separator go in
// front, so the same path of two users gives different keys.
std::string Connection::lockKey(const std::string &path) const
{
    // The same file whatever way its path is written.
    std::string norm;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos)
            norm += "/" + path.substr(pos, end - pos);
        pos = end + 1;
    }
    return user_ + std::string(1, '\0') + norm;
}

// A payload that readPlainWrite recognises goes straight to handleV2 with its command, skipping
// the general Request decoder. A request that cannot be decoded is answered with badParameters,
// and the connection stays open.
bool Connection::handle(const Message_t &envelope)
{
    const long sid = envelope.sessionID;
    const std::optional<long> tid = opt(envelope.transparentID);
    PlainWrite write;
    if (readPlainWrite(envelope.messageData.buf, static_cast<size_t>(envelope.messageData.size), write))
        return handleV2(sid, tid, write.command);
    auto request = asn1::berDecode<Request_t>(asn_DEF_Request, envelope.messageData.buf,
                                              static_cast<size_t>(envelope.messageData.size));
    if (!request.ok()) {
        shared_.log("[conn %u] sid %08lx: undecodable request", id_, sid);
        return reply(sid, tid, errorReply({Code::badParameters, "Request decoding failed"}), true);
    }
    const Request_t &r = *request.value;
    if (r.present == Request_PR_tarvov1)
        return handleV1(sid, tid, r.choice.tarvov1);
    if (r.present == Request_PR_tarvov2)
        return handleV2(sid, tid, r.choice.tarvov2);
    shared_.log("[conn %u] sid %08lx: unknown protocol version", id_, sid);
    return reply(sid, tid, errorReply({Code::wrongVersion, "Unknown protocol version"}), true);
}

// A Short refusal is not answered here: the request runs, and shortRead_ (set in admit) shapes the
// read reply. A refused ticket request is answered without the transparent ID. The first switch
// holds the commands allowed before authorisation; every later one needs authorise() to have run.
bool Connection::handleV1(long sid, std::optional<long> tid, const RequestTarvoV1_t &c)
{
    shared_.log("[conn %u] sid %08lx v1 command %d", id_, sid, static_cast<int>(c.present));
    if (auto refused = admit(sid, describe(c)); refused && refused->action != Refusal::Action::Short)
        return refuse(sid, c.present == RequestTarvoV1_PR_ticket ? std::nullopt : tid, *refused, true);
    switch (c.present) {
    case RequestTarvoV1_PR_ticket:
        return issueTicket(sid);
    case RequestTarvoV1_PR_auth:
        return authenticate(sid, tid);
    case RequestTarvoV1_PR_options:
        // The advertised block size matches kBlock, the cipher block size that stored sizes are
        // whole multiples of.
        return reply(sid, tid, optionsReply({{"protocol", "2"}, {"blocksize", "16"}}), true);
    // The vendor's commands: a vendor need not be a storage user.
    case RequestTarvoV1_PR_admin:
        return enterAdmin(sid, tid);
    case RequestTarvoV1_PR_vendor:
        return vendorCommand(sid, tid, c.choice.vendor);
    case RequestTarvoV1_PR_createevault:
        return createVault(sid, tid, c.choice.createevault);
    case RequestTarvoV1_PR_getevaults:
        return listVaults(sid, tid, c.choice.getevaults.param);
    case RequestTarvoV1_PR_setevault:
        return finish(sid, tid, setVault(c.choice.setevault), true);
    default:
        break;
    }
    if (!authorised_)
        return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), true);
    switch (c.present) {
    case RequestTarvoV1_PR_getdir:
        return getDir(sid, tid, text(c.choice.getdir.path), false);
    case RequestTarvoV1_PR_getattr:
        return getAttributes(sid, tid, text(c.choice.getattr.path), false);
    case RequestTarvoV1_PR_ogetattr:
        return getAttributes(sid, tid, text(c.choice.ogetattr.path), false);
    case RequestTarvoV1_PR_read:
        return readFile(sid, tid, c.choice.read, false);
    case RequestTarvoV1_PR_oread:
        return readFile(sid, tid, c.choice.oread, true);
    case RequestTarvoV1_PR_create: {
        const CreateFileCommand_t &cr = c.choice.create;
        return finish(sid, tid,
                      createFile(text(cr.path), view(cr.data), view(cr.key), cr.overwrite != nullptr, std::nullopt),
                      true);
    }
    case RequestTarvoV1_PR_write:
        return finish(sid, tid,
                      writeFile(text(c.choice.write.path), view(c.choice.write.data), opt(c.choice.write.offset),
                                std::nullopt, false),
                      true);
    case RequestTarvoV1_PR_owrite:
        return finish(sid, tid,
                      writeFile(text(c.choice.owrite.path), view(c.choice.owrite.data), opt(c.choice.owrite.offset),
                                std::nullopt, true),
                      true);
    case RequestTarvoV1_PR_append:
        return finish(sid, tid, appendFile(text(c.choice.append.path), view(c.choice.append.data), std::nullopt), true);
    case RequestTarvoV1_PR_mkdir:
        return finish(sid, tid, makeDir(text(c.choice.mkdir.path)), true);
    case RequestTarvoV1_PR_rm:
        return finish(sid, tid, removePath(text(c.choice.rm.path), c.choice.rm.recursive != nullptr), true);
    case RequestTarvoV1_PR_rename:
        return finish(sid, tid, renamePath(text(c.choice.rename.oldpath), text(c.choice.rename.newpath)), true);
    case RequestTarvoV1_PR_open:
        return finish(sid, tid, openAndRecord(c.choice.open), true);
    case RequestTarvoV1_PR_close:
        return finish(sid, tid, closeFile(text(c.choice.close.path)), true);
    case RequestTarvoV1_PR_evault:
        return vaultInfo(sid, tid, text(c.choice.evault.name));
    case RequestTarvoV1_PR_stat:
        return vaultStatistics(sid, tid, text(c.choice.stat.evault), c.choice.stat.range);
    case RequestTarvoV1_PR_history:
        return vaultHistory(sid, tid, text(c.choice.history.evault), c.choice.history.range);
    case RequestTarvoV1_PR_cleanup:
        return finish(sid, tid, cleanupVault(text(c.choice.cleanup.evault)), true);
    case RequestTarvoV1_PR_newevault:
        return finish(sid, tid, registerVault(text(c.choice.newevault.name), text(c.choice.newevault.ticket)), true);
    default:
        return reply(sid, tid, errorReply({Code::unknownError, "Command not supported"}), true);
    }
}

// Version 2 has no commands allowed before authorisation, so the check comes before the switch,
// and refusals use version-2 framing.
bool Connection::handleV2(long sid, std::optional<long> tid, const RequestTarvoV2_t &c)
{
    shared_.log("[conn %u] sid %08lx v2 command %d", id_, sid, static_cast<int>(c.present));
    if (auto refused = admit(sid, describe(c)); refused && refused->action != Refusal::Action::Short)
        return refuse(sid, tid, *refused, false);
    if (!authorised_)
        return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), false);
    switch (c.present) {
    case RequestTarvoV2_PR_getdir:
        return getDir(sid, tid, text(c.choice.getdir.path), true);
    case RequestTarvoV2_PR_getattr:
        return getAttributes(sid, tid, text(c.choice.getattr.path), true);
    case RequestTarvoV2_PR_ogetattr:
        return getAttributes(sid, tid, text(c.choice.ogetattr.path), true);
    case RequestTarvoV2_PR_create: {
        const CreateFileCommandV2_t &cr = c.choice.create;
        return finish(sid, tid,
                      createFile(text(cr.path), view(cr.data), view(cr.key), cr.overwrite != nullptr, opt(cr.realsize)),
                      false);
    }
    case RequestTarvoV2_PR_write:
        return finish(sid, tid,
                      writeFile(text(c.choice.write.path), view(c.choice.write.data), opt(c.choice.write.offset),
                                opt(c.choice.write.realsize), false),
                      false);
    case RequestTarvoV2_PR_owrite:
        return finish(sid, tid,
                      writeFile(text(c.choice.owrite.path), view(c.choice.owrite.data), opt(c.choice.owrite.offset),
                                opt(c.choice.owrite.realsize), true),
                      false);
    case RequestTarvoV2_PR_append:
        return finish(sid, tid,
                      appendFile(text(c.choice.append.path), view(c.choice.append.data), opt(c.choice.append.realsize)),
                      false);
    default:
        return reply(sid, tid, errorReply({Code::unknownError, "Command not supported"}), false);
    }
}

// The record gets this connection's id and the session ID before Control logs it. shortRead_ is
// set again on every request, so a Short refusal affects only the request it was given for.
std::optional<Refusal> Connection::admit(long sid, RequestRecord request)
{
    request.connection = id_;
    request.sid = sid;
    auto refused = shared_.control.admit(request);
    shortRead_ = refused && refused->action == Refusal::Action::Short;
    return refused;
}

// Returning false makes serve() close the connection (Drop). Returning true without a reply leaves
// the request unanswered and keeps reading (Silence). Any other action sends the refusal's code
// and message, cast to Code whatever the number. Short never gets here, because both callers
// handle it before.
bool Connection::refuse(long sid, std::optional<long> tid, const Refusal &refusal, bool versionOne)
{
    switch (refusal.action) {
    case Refusal::Action::Drop:
        shared_.log("[conn %u] sid %08lx %s: connection dropped as the test asked", id_, sid, refusal.request.c_str());
        return false;
    case Refusal::Action::Silence:
        shared_.log("[conn %u] sid %08lx %s: left unanswered as the test asked", id_, sid, refusal.request.c_str());
        return true;
    default:
        shared_.log("[conn %u] sid %08lx %s refused with %ld as the test asked", id_, sid, refusal.request.c_str(),
                    refusal.code);
        return reply(sid, tid, errorReply({static_cast<Code>(refusal.code), refusal.message}), versionOne);
    }
}

// An empty failure means success and is answered with an ok reply.
bool Connection::finish(long sid, std::optional<long> tid, const std::optional<Failure> &failure, bool versionOne)
{
    return reply(sid, tid, failure ? errorReply(*failure) : okReply(), versionOne);
}

}  // namespace tarvod::engine
