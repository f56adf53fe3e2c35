// The objects of the slot over the user's two stored records: the private
// container (read at login) and the public copy (read before it), the
// object templates built from the one shown, and the temporary secret keys
// hosts make in the module.
#ifndef CRYPTOKI_SRC_OBJECTSTORE_H
#define CRYPTOKI_SRC_OBJECTSTORE_H

#include <vector>

#include "Container.h"
#include "HandleRegistry.h"
#include "OwnedTemplate.h"
#include "Pkcs11.h"
#include "platform/secret_bytes.h"

namespace cryptoki {

// A secret key that lives only in the module (created with C_CreateObject).
struct TemporaryKey {
    // The longest value a host may hand in.
    static constexpr unsigned long kMaxLength = 64;
    // Wiped when the key goes, and wherever the record list moves it.
    halvane::SecretBytes value;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    // The session that made it: that session may destroy it without a login.
    CK_SESSION_HANDLE creator = 0;
};

class ObjectStore {
public:
    ObjectStore() = default;
    ~ObjectStore();
    ObjectStore(const ObjectStore &) = delete;
    ObjectStore &operator=(const ObjectStore &) = delete;

    UserContainer_t &privateContainer() { return privateContainer_; }
    UserContainer_t &publicContainer() { return publicContainer_; }
    // The version both records carry; raised by every write.
    long long &version() { return version_; }

    // Frees both containers and the templates built from them.
    void freeContainers();
    // Takes *container (zeroed afterwards) as the public copy and builds
    // the templates of its entries; the copy's version is taken over.
    CK_RV adoptPublicContainer(UserContainer_t *container);

    // ---- templates
    unsigned long entryCount() const { return static_cast<unsigned long>(entryTemplates_.size()); }
    unsigned long temporaryKeyCount() const { return static_cast<unsigned long>(temporaryKeys_.size()); }
    unsigned long dataObjectCount() const { return static_cast<unsigned long>(dataTemplates_.size()); }
    // kind: a HandleRegistry family (index = entry, temporary key or data
    // object); null when there is none.
    const OwnedTemplate *getTemplateByNumber(unsigned long index, unsigned long kind) const;
    const OwnedTemplate *getTemplateByHandle(CK_OBJECT_HANDLE handle) const;
    // Rebuilds the entry templates from the container shown.
    CK_RV rebuildEntryTemplates(UserContainer_t *shown);
    // Rebuilds the data-object templates from the container that holds
    // them (null: there are none).
    CK_RV rebuildDataTemplates(const UserContainer_t *withData);
    CK_RV rebuildTemporaryKeyTemplates();
    void dropEntryTemplates() { entryTemplates_.clear(); }
    void dropDataTemplates() { dataTemplates_.clear(); }

    // ---- temporary keys
    // Appends a key made in session `creator`; its handle in *handle.
    CK_RV addTemporaryKey(const void *value, unsigned long length, CK_KEY_TYPE keyType, CK_SESSION_HANDLE creator,
                          CK_OBJECT_HANDLE *handle);
    bool hasTemporaryKey(CK_OBJECT_HANDLE handle) const;
    // Removes the key of this handle; the following keys move up one place.
    CK_RV removeTemporaryKey(CK_OBJECT_HANDLE handle);
    bool temporaryKeyMadeIn(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) const;

private:
    UserContainer_t privateContainer_{};
    UserContainer_t publicContainer_{};
    // Per entry of the container shown: certificate, private key, public key.
    struct EntryTemplates {
        OwnedTemplate certificate, privateKey, publicKey;
    };
    std::vector<EntryTemplates> entryTemplates_;
    std::vector<OwnedTemplate> dataTemplates_;
    std::vector<TemporaryKey> temporaryKeys_;
    std::vector<OwnedTemplate> temporaryKeyTemplates_;
    long long version_ = 0;
};

}  // namespace cryptoki

#endif
