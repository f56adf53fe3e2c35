// The module's one slot: the key attached to it (kept current by the finder
// and removal threads), slot and token information, slot events and the set
// of object handles handed out to callers.
#ifndef CRYPTOKI_SRC_SLOT_H
#define CRYPTOKI_SRC_SLOT_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <vxtoken.h>

#include "LockSet.h"
#include "Pkcs11.h"
#include "Container.h"
#include "platform/secret_text.h"

struct vexlor_octet_string;
struct vexlor_private_key_crt;

namespace cryptoki {

// An attribute array built by the template library, released with it.
class OwnedTemplate {
public:
    OwnedTemplate() = default;
    OwnedTemplate(CK_ATTRIBUTE *attributes, unsigned long count) : attributes_(attributes), count_(count) {}
    ~OwnedTemplate();
    OwnedTemplate(OwnedTemplate &&other) noexcept;
    OwnedTemplate &operator=(OwnedTemplate &&other) noexcept;
    OwnedTemplate(const OwnedTemplate &) = delete;
    OwnedTemplate &operator=(const OwnedTemplate &) = delete;

    const CK_ATTRIBUTE *attributes() const { return attributes_; }
    unsigned long count() const { return attributes_ ? count_ : 0; }

private:
    CK_ATTRIBUTE *attributes_ = nullptr;
    unsigned long count_ = 0;
};

// A secret key that lives only in the module (created with C_CreateObject).
struct TemporaryKey {
    // Wiped whenever a copy goes away (the record list grows by copying).
    ~TemporaryKey() { explicit_bzero(value, sizeof value); }
    unsigned char value[64] = {};
    unsigned long length = 0;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    // The session that made it: that session may destroy it without a login.
    CK_SESSION_HANDLE creator = 0;
};

class Slot {
public:
    // The slot keeps ID 1 for the life of the process, also across a full
    // finalise and initialise: hosts (the dashboard among them) open their
    // sessions on slot 1.
    static constexpr CK_SLOT_ID kSlotId = 1;
    // Vendor exports address slots by their position in this list.
    static constexpr CK_ULONG kSlotCount = 1;

    // Handle families (Slot::invalidateAllHandles).
    enum HandleKind : unsigned long {
        kDataObjects = 0,
        kCertificates = 1,
        kPublicKeys = 2,
        kPrivateKeys = 3,
        kTemporaryKeys = 4,
    };

    explicit Slot(LockSet *lockSet);
    ~Slot();
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    // ---- lifecycle, driven by C_Initialize and the last C_Finalize
    // Builds the slot when missing and starts whichever thread is not
    // running. The module lock is held, or the module is not yet open to
    // callers. A host that forbids threads (withThreads false) gets none:
    // the slot is then brought up to date at each slot-list update.
    static void initSlotList(LockSet *lockSet, bool noCards, bool withThreads);
    // Wakes every wait on slot signals (with the module lock held, right
    // after `initialized` was cleared).
    static void beginShutdown();
    // Stops and joins both threads; without the module lock, which they take.
    static void stopThreads();
    // Returns once no thread waits in C_WaitForSlotEvent any more.
    static void waitForWaiters();
    // Deletes the slot; nothing may use it any more.
    static void destroy();

    // ---- entry-point helpers
    static Slot *byId(CK_SLOT_ID id);
    static Slot *byIndex(CK_ULONG index);
    // With the module lock held: restarts a thread that failed to start and
    // waits (releasing the lock meanwhile) until the finder's first pass is
    // over. CKR_CRYPTOKI_NOT_INITIALIZED when the module was finalised
    // while waiting.
    static CK_RV updateSlotList(LockSet &held);
    // For calls that depend on the slot's key: waits, as updateSlotList
    // does, for the finder's first pass (a host that forbids threads gets
    // one search pass, the first time only), then finds the slot. 0 with
    // *slot set; CKR_SLOT_ID_INVALID for an unknown ID or index, or the
    // wait's CKR_CRYPTOKI_NOT_INITIALIZED.
    static CK_RV readyById(LockSet &held, CK_SLOT_ID id, Slot **slot);
    static CK_RV readyByIndex(LockSet &held, CK_ULONG index, Slot **slot);
    // C_WaitForSlotEvent (takes the module lock itself).
    static CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
    // Reads and clears the "key attached or detached" flag.
    static bool takeChanges();

    CK_SLOT_ID id() const { return kSlotId; }
    VXTokenContext context() const { return context_; }
    // The attached key (owned by the search) or NULL.
    TokenInfo *tokenInfo() const { return tokenInfo_.load(); }

    // 0 with a valid key attached, else CKR_TOKEN_NOT_PRESENT.
    CK_RV isValid();
    CK_RV getInfo(CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_TOKEN_INFO_PTR info);

    // Drops everything that belonged to a key that went away: its
    // sessions, both containers and the templates built from them.
    void onCardRemoval();

    // ---- containers and object templates
    // Object handle numbering (the same in every session).
    static constexpr CK_OBJECT_HANDLE kUserKeyHandle = 17;
    static constexpr CK_OBJECT_HANDLE kCertificateBase = 256;
    static constexpr CK_OBJECT_HANDLE kPrivateKeyBase = 2304;
    static constexpr CK_OBJECT_HANDLE kPublicKeyBase = 6400;
    static constexpr CK_OBJECT_HANDLE kTemporaryKeyBase = 0x8000;
    static constexpr CK_OBJECT_HANDLE kDataObjectBase = 0x9000;
    // Entries and records beyond these would run into the next family.
    static constexpr unsigned long kMaxEntries = kPrivateKeyBase - kCertificateBase;
    static constexpr unsigned long kMaxTemporaryKeys = 0x1000;
    static constexpr unsigned long kMaxDataObjects = 0x1000;

    // Reads the public record when neither logged in nor loaded (else 0):
    // opens the user-commands session, reads and decodes the record and
    // builds the templates. 0, or the mapped key-service result.
    CK_RV getPublicInfo();
    // Takes *container (zeroed afterwards) as the loaded public copy and
    // builds its templates.
    CK_RV adoptPublicContainer(UserContainer_t *container);

    // ---- login and the two stored records
    // C_Login: the PIN (or, when empty, the one handed in before with
    // setPassword) answers the key service for this one login and is wiped
    // afterwards; then doLogin.
    CK_RV connectAndAuthorize(const char *pin, unsigned long length);
    // Opens a fresh user-commands session, reads and decodes the full record,
    // builds the templates and moves the sessions to their user state.
    CK_RV doLogin();
    // Opens the user-commands session with the module's own callback
    // (ending one that is open); 0 or the mapped key-service status.
    CK_RV reconnect();
    // Ends the user-commands session, keeps the public copy; always 0.
    CK_RV logout();
    // Writes both records after a change of the private container; 0x101
    // when not logged in, 5 when a record cannot be written.
    CK_RV writeToVexlor();
    // Rebuilds the public copy from the private container when logged in;
    // with both outputs, encodes it (a malloc'd buffer the caller frees).
    CK_RV makepubData(char **out, unsigned long *outLength);
    // C_SetAttributeValue on a certificate or key: CKA_ID and CKA_LABEL
    // change the container entry and both records are written; CKA_SUBJECT
    // is ignored; any other attribute gives CKR_ATTRIBUTE_READ_ONLY.
    CK_RV setAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count);
    // C_ResetPubInfo: ends the user-commands session and drops the public copy.
    CK_RV removePubinfo();
    // C_SetTokenPassword: kept (wiped when released) for the next login only.
    CK_RV setPassword(const char *password, unsigned long length);
    // The public copy as the dashboard reads it (owned by the slot).
    UserContainer_t *publicContainer() { return &publicContainer_; }
    UserContainer_t *privateContainer() { return &privateContainer_; }
    // The container whose entries are shown: the private one while logged
    // in, else the public copy.
    UserContainer_t *containerInUse() { return loggedIn ? &privateContainer_ : &publicContainer_; }
    unsigned long entryCount() const { return static_cast<unsigned long>(entryTemplates_.size()); }
    unsigned long temporaryKeyCount() const { return static_cast<unsigned long>(temporaryKeys_.size()); }
    unsigned long dataObjectCount() const { return static_cast<unsigned long>(dataTemplates_.size()); }
    // kind: kCertificates, kPublicKeys, kPrivateKeys (index = entry),
    // kTemporaryKeys, kDataObjects; null when there is none.
    const OwnedTemplate *getTemplateByNumber(unsigned long index, unsigned long kind) const;
    const OwnedTemplate *getTemplateByHandle(CK_OBJECT_HANDLE handle) const;
    CK_RV recreateTemplates();
    CK_RV recreateDataTemplates();
    CK_RV recreateTKTemplates();
    // C_CreateObject in the session `creator`.
    CK_RV addNewCert(CK_SESSION_HANDLE creator, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR handle);
    CK_RV removeTempKey(CK_OBJECT_HANDLE handle);
    // Whether the temporary key of this handle was made in that session.
    bool temporaryKeyMadeIn(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) const;
    // Certificates, RSA keys and data objects in the private container
    // (ImportSlot.cpp); each change writes both records.
    CK_RV addContainerObject(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE *attributes, CK_ULONG count,
                             CK_OBJECT_HANDLE_PTR handle);
    CK_RV addDataObject(const CK_ATTRIBUTE *attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR handle);
    CK_RV importCertAndKey(const vexlor_octet_string &label, const vexlor_octet_string &certificateDer,
                           const vexlor_private_key_crt &key);
    CK_RV removeContainerByID(const unsigned char *pkcsID, unsigned long length);
    CK_RV removeCert(CK_OBJECT_HANDLE handle);
    CK_RV removeKey(CK_OBJECT_HANDLE handle);
    CK_RV removePubKey(CK_OBJECT_HANDLE handle);
    // Removes data object 0x9000 + i and writes both records.
    CK_RV removeDataObject(CK_OBJECT_HANDLE handle);

    // ---- object handles handed out to callers
    void issueHandle(CK_OBJECT_HANDLE handle);
    bool isIssued(CK_OBJECT_HANDLE handle) const;
    void invalidateAllHandles(unsigned long kind);

    // Login state of the attached key.
    bool loggedIn = false;
    bool publicLoaded = false;
    bool dirty = false;
    bool notRegistered = false;

private:
    // Restarts a thread that failed to start and brings the slot list up
    // to date: with threads, waits for the finder's first pass; without,
    // runs a search pass (every time when pollAgain, else only before the
    // first one is over).
    static CK_RV bringUpToDate(LockSet &held, bool pollAgain);

    // The key's validity as the token library reports it (0 gone, 1
    // present, 2 present after a reset), asked under the context mutex.
    int keyValidity();
    void refreshSlotInfo(int validity);
    CK_RV getCardID(uint32_t *id);

    void finderLoop(bool noCards);
    void removalLoop();
    // One pass of the search and a validity check of the attached key, for
    // hosts that forbid threads; with the module lock held.
    void pollOnce();
    // Attach and detach, taking the module lock; the *Locked forms expect
    // it held. Both return whether the slot changed.
    void attach(TokenInfo *info);
    void detach(uint64_t attachGeneration);
    bool attachLocked(TokenInfo *info);
    bool detachLocked(uint64_t attachGeneration);
    void *search();

    void freeContainers();
    // Loads an RSA key into a free key slot, reads it back in the key's
    // wrapped form and names the slot with keyId (ImportSlot.cpp).
    CK_RV loadPrivateKey(const std::vector<unsigned char> &p, const std::vector<unsigned char> &q,
                         const std::vector<unsigned char> &dP, const std::vector<unsigned char> &dQ,
                         const std::vector<unsigned char> &qInv, const std::vector<unsigned char> &keyId,
                         std::vector<unsigned char> *wrapped);
    CK_RV removeContainerObject(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE base, unsigned long kind);
    // Rebuilds the templates and writes both records; the write's error first.
    CK_RV finishContainerChange();
    // Reads a whole record of the open user-commands session into a buffer
    // the token library allocates (any size it can carry); the status.
    int readRecord(const char *name, size_t nameLength, std::vector<unsigned char> &out);
    void dropPrivateContainer();
    // Handed in by C_SetTokenPassword, used (and wiped) by the next login.
    halvane::SecretText storedPin_;

    UserContainer_t privateContainer_{};
    UserContainer_t publicContainer_{};
    // Per entry of the container in use: certificate, private key, public key.
    struct EntryTemplates {
        OwnedTemplate certificate, privateKey, publicKey;
    };
    std::vector<EntryTemplates> entryTemplates_;
    std::vector<OwnedTemplate> dataTemplates_;
    std::vector<TemporaryKey> temporaryKeys_;
    std::vector<OwnedTemplate> temporaryKeyTemplates_;
    long long version_ = 0;

    LockSet *lockSet_;
    VXTokenContext context_;
    std::atomic<TokenInfo *> tokenInfo_{nullptr};
    uint32_t cardId_ = 0;
    CK_SLOT_INFO slotInfo_{};
    std::set<CK_OBJECT_HANDLE> issuedHandles_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex searchLock_;
    void *search_ = nullptr;
};

} // namespace cryptoki

#endif
