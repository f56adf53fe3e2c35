// The module's one slot: the key attached to it (kept current by SlotList),
// its login and the user's two records on the key service, and the parts
// it is made of: what it reports about itself (TokenInformation), the
// handles handed out to callers (HandleRegistry) and the objects over the
// two records (ObjectStore).
#ifndef CRYPTOKI_SRC_SLOT_H
#define CRYPTOKI_SRC_SLOT_H

#include <stdint.h>

#include <atomic>
#include <span>
#include <vector>

#include <vxtoken.h>

#include "Container.h"
#include "HandleRegistry.h"
#include "ObjectStore.h"
#include "Pkcs11.h"
#include "TokenInformation.h"
#include "platform/secret_text.h"

struct vexlor_octet_string;
struct vexlor_private_key_crt;

namespace cryptoki {

class Slot {
public:
    // The slot keeps ID 1 for the life of the process, also across a full
    // finalise and initialise: hosts (the dashboard among them) open their
    // sessions on slot 1.
    static constexpr CK_SLOT_ID kSlotId = 1;
    // Vendor exports address slots by their position in the slot list.
    static constexpr CK_ULONG kSlotCount = 1;

    Slot();
    ~Slot();
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

    CK_SLOT_ID id() const { return kSlotId; }
    VXTokenContext context() const { return context_; }
    // The attached key (owned by the search) or NULL.
    TokenInfo *tokenInfo() const { return tokenInfo_.load(); }
    HandleRegistry &handles() { return handles_; }
    const HandleRegistry &handles() const { return handles_; }
    ObjectStore &objects() { return objects_; }
    const ObjectStore &objects() const { return objects_; }

    // ---- the attached key
    // The key's validity as the token library reports it (0 gone, 1
    // present, 2 present after a reset), asked under the context mutex.
    int keyValidity();
    // 0 with a valid key attached, else CKR_TOKEN_NOT_PRESENT.
    CK_RV isValid();
    CK_RV getInfo(CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_TOKEN_INFO_PTR info);
    // With the module lock held: makes info the attached key, starting
    // logged out; a different key it replaces is dropped (onCardRemoval).
    // The key it replaced, or null.
    TokenInfo *attachKey(TokenInfo *info);
    // With the module lock held: drops the attached key and everything
    // that belonged to it; the key it dropped, or null.
    TokenInfo *detachKey();
    // Drops everything that belonged to a key that went away: its
    // sessions, both containers and the templates built from them.
    void onCardRemoval();
    // Before the slot is deleted: the containers and the key are let go.
    void forget();
    // Removes one family of handles from the issued set.
    void invalidateAllHandles(unsigned long kind) { handles_.invalidateAll(kind); }

    // ---- the public copy
    // Reads the public record when neither logged in nor loaded (else 0):
    // opens the user-commands session, reads and decodes the record and
    // builds the templates. 0, or the mapped key-service result.
    CK_RV getPublicInfo();
    // Takes *container (zeroed afterwards) as the loaded public copy and
    // builds its templates.
    CK_RV adoptPublicContainer(UserContainer_t *container);

    // ---- login and the two stored records (SlotLogin.cpp)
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
    // C_ResetPubInfo: ends the user-commands session and drops the public copy.
    CK_RV removePubinfo();
    // C_SetTokenPassword: kept (wiped when released) for the next login only.
    CK_RV setPassword(const char *password, unsigned long length);

    // ---- the containers and their objects
    // The public copy as the dashboard reads it (owned by the slot).
    UserContainer_t *publicContainer() { return &objects_.publicContainer(); }
    UserContainer_t *privateContainer() { return &objects_.privateContainer(); }
    // The container whose entries are shown: the private one while logged
    // in, else the public copy.
    UserContainer_t *containerInUse() { return loggedIn ? privateContainer() : publicContainer(); }
    // The templates of the container shown, of the data objects (only
    // while logged in) and of the temporary keys, built afresh.
    CK_RV recreateTemplates();
    CK_RV recreateDataTemplates();
    CK_RV recreateTKTemplates();
    // C_CreateObject in the session `creator`.
    CK_RV addNewCert(CK_SESSION_HANDLE creator, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR handle);
    // Removes temporary key 0x8000 + i; the handles of the family are void.
    CK_RV removeTempKey(CK_OBJECT_HANDLE handle);
    // C_SetAttributeValue on a certificate or key: CKA_ID and CKA_LABEL
    // change the container entry and both records are written; CKA_SUBJECT
    // is ignored; any other attribute gives CKR_ATTRIBUTE_READ_ONLY
    // (SlotEntryAttributes.cpp).
    CK_RV setAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count);
    // Certificates, RSA keys and data objects in the private container
    // (SlotImport.cpp); each change writes both records.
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

    // ---- the key's copies of the container's private keys
    // Within a login, the key slot and key information of each private key
    // the key holds a copy of, by the entry's CKA_ID. Only the key
    // information is kept: the slot is still found by name before each
    // operation, and a slot that carries the name has not been given
    // another key since (every key placed in a slot blanks its name first).
    // Forgotten on logout, on key removal or replacement, and whenever the
    // key refuses a step of an operation.
    const KeyInfo *knownKeyCopy(const unsigned char *id, size_t idLength, unsigned char keySlot) const;
    void rememberKeyCopy(const unsigned char *id, size_t idLength, unsigned char keySlot, const KeyInfo &info);
    void forgetKeyCopies() { keyCopies_.clear(); }

    // Login state of the attached key.
    bool loggedIn = false;
    bool publicLoaded = false;
    bool dirty = false;
    bool notRegistered = false;

private:
    // Loads an RSA key into a free key slot, reads it back in the key's
    // wrapped form and names the slot with keyId (SlotImport.cpp).
    CK_RV loadPrivateKey(std::span<const unsigned char> p, std::span<const unsigned char> q,
                         std::span<const unsigned char> dP, std::span<const unsigned char> dQ,
                         std::span<const unsigned char> qInv, const std::vector<unsigned char> &keyId,
                         std::vector<unsigned char> *wrapped);
    CK_RV removeContainerObject(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE base, unsigned long kind);
    // Rebuilds the templates and writes both records; the write's error first.
    CK_RV finishContainerChange();
    // Reads a whole record of the open user-commands session into a buffer
    // the token library allocates (any size it can carry); the status.
    int readRecord(const char *name, size_t nameLength, std::vector<unsigned char> &out);
    void dropPrivateContainer();

    struct KeyCopy {
        std::vector<unsigned char> id;
        unsigned char keySlot = 0;
        KeyInfo info{};
    };

    VXTokenContext context_;
    std::atomic<TokenInfo *> tokenInfo_{nullptr};
    std::vector<KeyCopy> keyCopies_;
    // Handed in by C_SetTokenPassword, used (and wiped) by the next login.
    halvane::SecretText storedPin_;
    TokenInformation information_;
    HandleRegistry handles_;
    ObjectStore objects_;
};

}  // namespace cryptoki

#endif
