// The storage side of the simulated server: directories, files and their
// revisions below the users' vaults, vault limits, the user directory and
// the sharing of directories between users (offers turn into notifications
// with a ticket; accepting mounts the directory in the receiver's tree and
// adds the receiver to its access list). As everywhere in the simulator,
// nothing is decrypted: names and keys are kept as the clients sent them,
// and a key chain is the user's own wrapped key of the nearest directory on
// the path followed by the parent-wrapped keys below it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "xtarvod/login.h"

namespace xtarvod {

struct PartLimit {
    std::string storage;
    std::string location;
    long size = 0;
};

// A chunk as a `write` announced it.
struct StoredChunk {
    long size = 0;
    std::string md5;
};

struct Revision {
    long number = 0;
    Octets key;  // under the directory's key
    Octets author;
    Octets encsize;  // empty until finished
    bool finished = false;
    std::vector<std::pair<std::string, std::string>> parts;  // storage, location
    Octets codec;                                            // the description the revision was given
    std::vector<std::vector<StoredChunk>> chunks;            // per part, by chunk number
};

// One chunk's storage request as the server prepares it.
struct ChunkTarget {
    bool write = true;
    std::string storage, location;
    long file = 0, revision = 0, part = 0, chunk = 0, size = 0;
    std::string md5;  // the Base64 MD5 text the client announced
};
using StorageRequestMaker = std::function<std::string(const ChunkTarget &)>;

// The default: "PUT" or "GET" of /xtarvo/FILE/REVISION/PART/CHUNK over
// HTTP/1.1 (the storage back end adds the body's length; an empty chunk's
// write says "content-length: 0").
std::string plainStorageRequest(const ChunkTarget &target);

struct AclEntry {
    Octets puid;
    Octets key;       // wrapped for that user
    long access = 0;  // flag word, bit n = n-th right of AccessList
};

struct Link {
    long child = 0;
    Octets encname;
};

struct Node {
    long id = 0;
    bool dir = true;
    Octets owner;
    Octets ownerKey;   // wrapped for the owner
    Octets parentKey;  // under the key of the directory it was made in
    std::vector<Link> children;
    std::vector<AclEntry> acl;
    std::vector<AclEntry> groupAcl;  // puid = group id, key under the group key
    std::vector<Revision> revisions;
    long lastRevision = 0;  // numbers are never given twice
    long created = 0;
};

struct Group {
    Octets gid;
    std::string name;
    Octets owner;
    Octets ownerKey;  // the group key wrapped for the owner
    std::vector<AclEntry> acl;
    std::vector<Octets> members;
};

struct Notification {
    int kind = 0;  // NotificationType alternative: 0 share, 2 chown, 3 groupadd, 4 groupdir
    Octets group;  // the group of an invitation
    Octets id;
    Octets receiver;  // puid
    Octets sender;
    std::string ticket;
    long nodeId = 0;
    long access = 0;
    long ttl = 0;
    long from = 0, to = 0;  // DateTimeAccess, 0 when absent
    Octets enckey;
    std::string info;
    long state = 0;  // NotificationState
    long time = 0;
};

// One line of the audit trail. Directory readers get `encname` (the
// object's name under the directory's key) with the reader's key chain to
// the directory, unless `keys` is given; group readers get `encname` raw.
struct AuditRecord {
    long time = 0;
    Octets user;
    std::string operation;
    long dir = 0;  // the directory the object lies in (0: none)
    Octets encname;
    bool isFile = false;
    std::string info;
    long result = 0;           // AuditOperationResult, any value
    Octets group;              // the group concerned, if any
    std::vector<Octets> keys;  // overrides the reader's chain when not empty
    bool withKeys = true;      // false: the entry carries no key chain
};

class DirectoryService {
public:
    DirectoryService(Server &server, LoginService &login);

    // Parts the vaults allow (with their limits) and the parts in use now.
    void setVaultParts(std::vector<PartLimit> allowed, std::vector<PartLimit> used, bool frozen = false);
    // Where new revisions go and their codec description.
    void setRevisionParts(std::vector<std::pair<std::string, std::string>> parts, Octets codec);
    // Answers `write` (records the chunk's size and MD5 text for its part)
    // and `read` of the chunks of revisions the user can reach, each with
    // the storage request `maker` prepares (plainStorageRequest without one).
    void enableTransfers(Server &server, StorageRequestMaker maker = {});
    // The chunk records kept over all revisions, for tests.
    size_t chunkCount();

    std::map<long, Node> nodes();
    std::vector<Notification> notifications();
    std::vector<Group> groups();
    // The audit trail: what the handlers recorded, plus lines a test adds.
    void addAudit(AuditRecord record);
    // History answers carry at most this many entries per reply (0: all).
    void setHistoryChunk(size_t entries);
    // The last key chain handed out (length in elements), for tests.
    size_t lastChainLength();

private:
    using Handler = bool (DirectoryService::*)(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    void route(Server &server, int alternative, Handler handler);

    bool getdir(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool mkdir(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool rename(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool renamevault(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getvault(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getfile(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool create(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool newrevision(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool finish(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool cancel(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool rmrevision(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getuserinfo(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getuserlist(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool searchusers(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool shareuser(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool acceptshare(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool reject(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool cancelticket(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool notifystate(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool notify(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool move(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool rm(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getfullpath(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool creategroup(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool deletegroup(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getgrouplist(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool getgroup(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool addusergrp(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool acceptgrp(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool delusergrp(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool modifygrpaccess(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    Group *groupOf(const OCTET_STRING_t &gid);
    bool sharegrp(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool acceptgrpdir(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool chown(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool acceptchown(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool dirhistory(const RequestTarvoV3_t &, ReplyTarvoV3_t &, ConnectionState &);
    bool grphistory(const RequestTarvoV3_t &, ReplyTarvoV3_t &, ConnectionState &);
    bool userhistory(const RequestTarvoV3_t &, ReplyTarvoV3_t &, ConnectionState &);
    void record(const std::string &who, const std::string &operation, long dir, const Octets &encname, bool isFile,
                const Octets &group = {});
    bool modifyaccess(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool writeChunk(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    bool readChunk(const RequestTarvoV3_t &, ReplyTarvoV3_t &, const std::string &);
    // The revision and part a chunk request names, or an error code.
    long chunkPart(const std::string &who, const TarvoPath_t &path, long revision, const FileChunk_t &chunk,
                   Node **file, Revision **found, size_t *part);

    // The nodes along a path as the user sees it (empty when the path does
    // not exist for that user); `names` gets each node's encrypted name.
    std::vector<Node *> resolve(const User &user, const std::vector<long> &ids, std::vector<Octets> *names = nullptr);
    bool keyChain(const User &user, const std::vector<Node *> &path, std::vector<Octets> &chain);
    User *userByPuid(const Octets &puid);
    // The directory below a vault that the path names and the user owns,
    // or NULL with the error in the reply.
    Node *ownedDir(const User &user, const TarvoPath_t &path, ReplyTarvoV3_t &reply);
    // A new offer from `sender` to `receiver` with a fresh id and ticket
    // (`prefix` starts the ticket), stored at once; the caller fills in the
    // rest through the reference.
    Notification &offer(int kind, const char *prefix, const Octets &sender, const Octets &receiver);
    // The open offer of that ticket and kind made to `receiver`, or NULL.
    Notification *openOffer(const std::string &ticket, int kind, const Octets &receiver);
    // The audit lines `pick` keeps, within the asked time range.
    template <class Pick> std::vector<const AuditRecord *> auditLines(const DateRange *range, Pick pick);

    LoginService &login_;
    std::mutex mutex_;
    std::map<std::string, User> users_;  // refreshed at each request
    std::map<long, Node> nodes_;
    std::vector<Notification> notifications_;
    std::vector<Group> groups_;
    std::vector<AuditRecord> audit_;
    size_t historyChunk_ = 0;
    long nextId_ = 1000;
    long nextTicket_ = 1;
    std::vector<PartLimit> allowed_;
    std::vector<PartLimit> used_;
    bool frozen_ = false;
    std::vector<std::pair<std::string, std::string>> revisionParts_{{"stfe", "loc-1"}};
    Octets revisionCodec_{0x01};
    size_t lastChain_ = 0;
    StorageRequestMaker storageRequest_;
};

}  // namespace xtarvod
