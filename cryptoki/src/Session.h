// The session table and what a session does with objects: the search, the
// attribute answers and changes, and object removal.
#ifndef CRYPTOKI_SRC_SESSION_H
#define CRYPTOKI_SRC_SESSION_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "Pkcs11.h"

struct KeyInfo;

namespace cryptoki {

class Slot;
class SoftCipher;

// The attribute rules shared by the search and the attribute answers.
// No match when the object has fewer attributes than the search; an empty
// search matches; every search attribute whose type occurs in the object
// must equal each occurrence; a type the object lacks fails unless lenient.
bool matchTemplates(const CK_ATTRIBUTE *search, unsigned long searchCount, const CK_ATTRIBUTE *object,
                    unsigned long objectCount, bool lenient);
// The C_GetAttributeValue rules: every requested attribute is answered;
// 0 or the code of the last one that failed.
CK_RV fillTemplate(CK_ATTRIBUTE *out, unsigned long outCount, const CK_ATTRIBUTE *object, unsigned long objectCount);

class Session {
public:
    enum Type : int {
        kReadOnlyPublic = 0,
        kReadWritePublic = 1,
        kReadOnlyUser = 2,
        kReadWriteUser = 3,
        kReadWriteSecurityOfficer = 4,
    };

    Session(CK_SESSION_HANDLE handle, Slot *slot, int type) : handle_(handle), slot_(slot), type_(type) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // ---- the table (module lock held)
    // Opens a session on the slot; 0xE0 without a valid key.
    static CK_RV addNewSession(Slot *slot, CK_FLAGS flags, CK_SESSION_HANDLE *handle);
    // The open session, or null with *rv CKR_SESSION_CLOSED (a handle that
    // was issued) or CKR_SESSION_HANDLE_INVALID.
    static Session *byHandle(CK_SESSION_HANDLE handle, CK_RV *rv);
    static CK_RV deleteSessionByNumber(CK_SESSION_HANDLE handle);
    static void deleteAllSlotSessions(const Slot *slot);
    // Login turns the slot's public sessions into user sessions (read-only
    // and read-write alike); logout turns them back.
    static CK_RV LoginAllSlotSessions(const Slot *slot);
    static CK_RV LogoutAllSlotSessions(const Slot *slot);
    static size_t openCount();

    CK_SESSION_HANDLE handle() const { return handle_; }
    Slot *slot() const { return slot_; }
    int type() const { return type_; }
    CK_RV getInfo(CK_SESSION_INFO *info) const;

    // ---- key transactions, nested per session
    void startTransaction();
    void endTransaction();

    // ---- objects
    CK_RV findKeys(const CK_ATTRIBUTE *search, CK_ULONG count);
    // The next handles of the search begun by findKeys;
    // CKR_OPERATION_NOT_INITIALIZED when none is active.
    CK_RV getNextKey(CK_OBJECT_HANDLE *handles, CK_ULONG max, CK_ULONG *count);
    // Ends the active search and forgets every list it found;
    // CKR_OPERATION_NOT_INITIALIZED when none is active.
    CK_RV resetSearch();
    CK_RV getKeyAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attributes, CK_ULONG count);
    CK_RV setKeyAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count);
    CK_RV destroyKey(CK_OBJECT_HANDLE handle);

    // ---- cryptographic operations (SessionCrypto.cpp, SessionKeygen.cpp)
    CK_RV encryptInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV encryptUpdate(const unsigned char *in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength,
                        bool final);
    CK_RV encryptFinal(unsigned char *out, CK_ULONG *outLength);
    CK_RV decryptInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV decryptUpdate(const unsigned char *in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength,
                        bool final);
    CK_RV decryptFinal(unsigned char *out, CK_ULONG *outLength);
    CK_RV signInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    // C_Sign: the whole data, signed once.
    CK_RV sign(const unsigned char *data, CK_ULONG length, unsigned char *signature, CK_ULONG *signatureLength);
    CK_RV signUpdate(const unsigned char *data, CK_ULONG length);
    CK_RV signFinal(unsigned char *signature, CK_ULONG *signatureLength);
    // Makes the key of a handle available in a key slot of the key.
    CK_RV loadKey(CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism, unsigned char *keySlot, KeyInfo *info,
                  bool *copyFromContainer = nullptr);
    CK_RV generateKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *attributes, CK_ULONG count,
                      CK_OBJECT_HANDLE *key);
    CK_RV generateKeyPair(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *publicAttributes, CK_ULONG publicCount,
                          CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey);
    CK_RV wrapKey(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, unsigned char *out,
                  CK_ULONG *outLength);
    CK_RV deriveKey(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE baseKey, CK_OBJECT_HANDLE *key);
    CK_RV getRandom(unsigned char *out, CK_ULONG length);

private:
    struct Found {
        std::vector<CK_OBJECT_HANDLE> handles;
        size_t cursor = 0;
    };

    CK_SESSION_HANDLE handle_;
    Slot *slot_;
    int type_;
    CK_ULONG deviceError_ = 0;
    // Byte j set when key-slot handle j was found (1..16, 17 the user key).
    unsigned char foundTokenKeys_[24] = {};
    unsigned long tokenKeyCursor_ = 0;
    Found containerObjects_;
    Found temporaryKeys_;
    Found dataObjects_;
    // From a successful findKeys until resetSearch.
    bool searchActive_ = false;
    int transactionDepth_ = 0;
    // The software operation on a temporary key (null: none).
    std::shared_ptr<SoftCipher> softOperation_;

    void clearSearch();
    CK_RV cipherInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key, uint32_t kind, bool forSignature);
    CK_RV tokenProcess(uint32_t kind, const unsigned char *in, CK_ULONG inLength, unsigned char *out,
                       CK_ULONG *outLength, bool final, bool lastPartOnly = false);
    CK_RV tokenFinal(uint32_t kind, unsigned char *out, CK_ULONG *outLength);
    CK_RV softProcess(bool encrypt, const unsigned char *in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength,
                      bool final);
    CK_RV rsaSign(const unsigned char *data, CK_ULONG length, unsigned char *signature, CK_ULONG *signatureLength);
    bool ownsTokenOperation() const;
    void endTokenOperation();
    // Ends the operation after the key refused a step of it; CKR_DEVICE_ERROR.
    CK_RV failTokenOperation(uint32_t result);
    CK_RV keyPresentForStep();

    static std::vector<std::unique_ptr<Session>> sessionList;
    static CK_SESSION_HANDLE newHandle;
};

}  // namespace cryptoki

#endif
