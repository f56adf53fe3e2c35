// The session table and what a session does with objects: the search, the
// attribute answers and changes, and object removal.
#ifndef CRYPTOKI_SRC_SESSION_H
#define CRYPTOKI_SRC_SESSION_H

#include <memory>
#include <vector>

#include "Pkcs11.h"

namespace cryptoki {

class Slot;

// The attribute rules shared by the search and the attribute answers.
// No match when the object has fewer attributes than the search; an empty
// search matches; every search attribute whose type occurs in the object
// must equal each occurrence; a type the object lacks fails unless lenient.
bool matchTemplates(const CK_ATTRIBUTE *search, unsigned long searchCount, const CK_ATTRIBUTE *object,
                    unsigned long objectCount, bool lenient);
// The C_GetAttributeValue rules: every requested attribute is answered;
// 0 or the code of the last one that failed.
CK_RV fillTemplate(CK_ATTRIBUTE *out, unsigned long outCount, const CK_ATTRIBUTE *object,
                   unsigned long objectCount);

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
    CK_RV getNextKey(CK_OBJECT_HANDLE *handles, CK_ULONG max, CK_ULONG *count);
    void resetSearch();
    CK_RV getKeyAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attributes, CK_ULONG count);
    CK_RV setKeyAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count);
    CK_RV destroyKey(CK_OBJECT_HANDLE handle);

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
    int transactionDepth_ = 0;

    static std::vector<std::unique_ptr<Session>> sessionList;
    static CK_SESSION_HANDLE newHandle;
};

} // namespace cryptoki

#endif
