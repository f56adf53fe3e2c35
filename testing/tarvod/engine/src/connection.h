// One client connection: reads the envelopes it sends, hands each request
// to the handler of its command and answers it. The handlers are grouped by
// family: the storage commands (file_commands.cpp), tickets and the login
// (ticket_commands.cpp), vaults (vault_commands.cpp) and the vendor's
// administration (vendor_commands.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "der_frame.h"
#include "fault_injection.h"
#include "server_shared.h"
#include "tarvod/storage.h"
#include "tarvod/vaults.h"
#include "transport.h"

extern "C" {
#include "DateRange.h"
#include "EVaultDescription.h"
#include "Message.h"
#include "Request.h"
}

namespace tarvod::engine {

// Largest request the server reads (a request carries file data).
constexpr size_t kMaxRequest = 80u * 1024u * 1024u;
// Bytes asked of the transport per read at least.
constexpr size_t kReadChunk = 65536;
// A connection's read buffer beyond this is given back once it is empty.
constexpr size_t kKeptBuffer = 8u << 20;
// Room in front of a read's file bytes for the reply and envelope framing.
constexpr size_t kReplyRoom = 2 * tarvo::der::kMaxFront;

class Connection {
public:
    Connection(Server::Shared &shared, Transport &transport, unsigned id);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Answers requests until the peer goes or sends what is no envelope.
    void serve();

private:
    // --- Dispatch (connection.cpp) ---------------------------------------
    void authorise(const std::string &user);
    std::string lockKey(const std::string &path) const;
    bool handle(const Message_t &envelope);
    bool handleV1(long sid, std::optional<long> tid, const RequestTarvoV1_t &c);
    bool handleV2(long sid, std::optional<long> tid, const RequestTarvoV2_t &c);
    bool reply(long sid, std::optional<long> tid, Bytes payload, bool versionOne)
    {
        return sender_.reply(sid, tid, std::move(payload), versionOne);
    }
    // Failures and plain success are version-1 answers in every version.
    bool finish(long sid, std::optional<long> tid, const std::optional<Failure> &failure, bool versionOne);

    // The history's time: the system clock or the one the test set.
    std::int64_t now() const { return shared_.control.now(); }
    // Logs the request and holds it at a pause point; what the test chose
    // to do in its place, if anything.
    std::optional<Refusal> admit(long sid, RequestRecord request);
    // Carries out a refusal: false when the connection is to close.
    bool refuse(long sid, std::optional<long> tid, const Refusal &refusal, bool versionOne);
    VaultBook &vaults() { return *shared_.vaults; }

    // --- One handler per storage command, whatever the version
    // (file_commands.cpp) ----------------------------------------------------
    bool getDir(long sid, std::optional<long> tid, const std::string &path, bool v2);
    bool getAttributes(long sid, std::optional<long> tid, const std::string &path, bool v2);
    bool readFile(long sid, std::optional<long> tid, const ReadFileCommand_t &rd, bool opened);
    // Objects a new file at path adds: none when it replaces one.
    std::int64_t newObjects(const std::string &path) const;
    std::optional<Failure> createFile(const std::string &path, ByteView data, ByteView key, bool overwrite,
                                      std::optional<std::int64_t> realsize);
    std::optional<Failure> writeFile(const std::string &path, ByteView data, std::optional<std::int64_t> offset,
                                     std::optional<std::int64_t> realsize, bool opened);
    std::optional<Failure> appendFile(const std::string &path, ByteView data, std::optional<std::int64_t> realsize);
    std::optional<Failure> makeDir(const std::string &path);
    std::optional<Failure> removePath(const std::string &path, bool recursive);
    std::optional<Failure> renamePath(const std::string &from, const std::string &to);
    std::optional<Failure> openAndRecord(const OpenFileCommand_t &o);
    bool isOpen(const std::string &path) const;
    std::optional<Failure> openFile(const OpenFileCommand_t &o);
    std::optional<Failure> closeFile(const std::string &path);

    // --- Tickets and the login (ticket_commands.cpp) ------------------------
    bool issueTicket(long sid);
    bool authenticate(long sid, std::optional<long> tid);
    // The key behind the ticket issued last on this connection, once the
    // front end has seen it through (the calls that change vaults and
    // vendors confirm with the key first). The ticket is used up.
    std::optional<Failure> confirm(std::string &serial);
    // confirm(), for the storage user of this connection only.
    std::optional<Failure> confirmUser();

    // --- Vaults (vault_commands.cpp) ----------------------------------------
    static Range rangeOf(const DateRange_t *r);
    bool vaultInfo(long sid, std::optional<long> tid, const std::string &name);
    bool vaultStatistics(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range);
    bool vaultHistory(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range);
    std::optional<Failure> cleanupVault(const std::string &name);
    std::optional<Failure> registerVault(const std::string &name, const std::string &ticket);

    // --- Vendors (vendor_commands.cpp) --------------------------------------
    bool enterAdmin(long sid, std::optional<long> tid);
    bool vendorCommand(long sid, std::optional<long> tid, const VendorCommand_t &v);
    // The vendor administration of this connection, confirmed with the
    // vendor's own key when confirmed is set.
    std::optional<Failure> requireAdmin(bool confirmed);
    static VaultDescription descriptionOf(const EVaultDescription_t &d);
    bool createVault(long sid, std::optional<long> tid, const CreateEvaultCommand_t &c);
    bool listVaults(long sid, std::optional<long> tid, const ListEvaultsParameter_t &p);
    std::optional<Failure> setVault(const SetEvaultCommand_t &c);

    Server::Shared &shared_;
    Transport &transport_;
    ReplySender sender_;
    unsigned id_;
    bool authorised_ = false;
    std::string user_;
    std::unique_ptr<Storage> storage_;
    std::string ticket_;
    std::uint32_t ticketTid_ = 0;
    std::set<std::string> myOpenFiles_;
    std::string adminKey_;    // the vendor's key serial once in vendor administration
    Bytes readBuffer_;        // file bytes of a read behind room for the reply's framing
    bool shortRead_ = false;  // the next read is answered one byte short
};

}  // namespace tarvod::engine
