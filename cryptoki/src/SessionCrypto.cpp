// Encryption, decryption and signing in a session: on the key (select,
// then process) for key-slot keys and the container's private keys, in the
// module (SoftCipher) for temporary keys.
#include <string.h>

#include <algorithm>

#include "Log.h"
#include "Mechanisms.h"
#include "Session.h"
#include "Slot.h"
#include "SoftCipher.h"

namespace cryptoki {

namespace {

bool isTemporaryKey(CK_OBJECT_HANDLE handle)
{
    return handle >= HandleRegistry::kTemporaryKeyBase && handle < HandleRegistry::kDataObjectBase;
}

bool isPrivateKey(CK_OBJECT_HANDLE handle)
{
    return handle >= HandleRegistry::kPrivateKeyBase && handle < HandleRegistry::kPublicKeyBase;
}

bool isDes3Mechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_DES3_ECB || mechanism == CKM_DES3_CBC || mechanism == CKM_DES3_CBC_PAD;
}

// The block the key works in: the algorithm's, or the key's size for RSA.
uint64_t blockOf(const TokenOperation &op)
{
    uint64_t block = op.algorithm.blockSize ? op.algorithm.blockSize : op.keyInfo.size / 8u;
    return block ? block : 1;
}

// The key answered that the key in the operation's slot cannot be used. A
// copy the module uploaded from the container is given up, so that the
// next operation uploads it again; a key the user keeps in a slot is never
// touched.
void giveUpUnusableKey(VXTokenContext context, const TokenOperation &op, uint32_t result)
{
    if (result != VXTOKEN_KM_KEY_UNUSABLE || !op.copyFromContainer)
        return;
    CK_LOG(VXLOGGER_NOTICE, "Deleting the unusable key copy in slot %u", static_cast<unsigned>(op.keySlot));
    vxtoken_deleteKey(context, op.keySlot);
}

const StorageContainer_t *entryOf(Slot *slot, unsigned long n)
{
    const UserContainer_t *container = slot->containerInUse();
    if (!container || n >= static_cast<unsigned long>(container->data.list.count))
        return nullptr;
    return container->data.list.array[n];
}

}  // namespace

// ---- the key of a handle ---------------------------------------------------------

CK_RV Session::loadKey(CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism, unsigned char *keySlot, KeyInfo *info,
                       bool *copyFromContainer)
{
    if (!keySlot || !info)
        return CKR_ARGUMENTS_BAD;
    VXTokenContext context = slot_->context();
    if (copyFromContainer)
        *copyFromContainer = false;

    if (handle >= 1 && handle <= VXTOKEN_KEY_SLOT_COUNT) {
        if (!isDes3Mechanism(mechanism))
            return CKR_MECHANISM_INVALID;
        unsigned char index = static_cast<unsigned char>(handle - 1);
        if (vxtoken_getKeyInfo(context, index, info) != 0)
            return CKR_OBJECT_HANDLE_INVALID;
        if (info->type != 1 && info->type != 2 && info->type != 3)
            return CKR_MECHANISM_INVALID;
        *keySlot = index;
        return CKR_OK;
    }
    if (!isPrivateKey(handle))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;

    if (mechanism != CKM_RSA_PKCS && mechanism != CKM_SHA1_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    const StorageContainer_t *entry = entryOf(slot_, handle - HandleRegistry::kPrivateKeyBase);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;
    const OCTET_STRING_t *wrapped = nullptr;
    if (entry->data.present == StorageItem_PR_x509pair)
        wrapped = &entry->data.choice.x509pair.privateKey;
    else if (entry->data.present == StorageItem_PR_rsaPair)
        wrapped = &entry->data.choice.rsaPair.privateKey;
    if (!wrapped || !wrapped->buf || wrapped->size <= 0 || wrapped->size > 0xFFFF)
        return CKR_OBJECT_HANDLE_INVALID;

    // The key's copy of the private key is found by the entry's id as its
    // name; it stays loaded after the operation for the next one.
    const OCTET_STRING_t &id = entry->pkcsID;
    bool nameable = id.buf && id.size > 0 && id.size <= VXTOKEN_KEY_NAME_MAX;
    const size_t idLength = nameable ? static_cast<size_t>(id.size) : 0;
    if (nameable) {
        uint32_t found = vxtoken_getHandleByName(context, id.buf, static_cast<unsigned char>(id.size));
        if (found < VXTOKEN_KEY_SLOT_COUNT) {
            unsigned char index = static_cast<unsigned char>(found);
            // Still in the slot it was in at the last operation of this
            // login: the same key, whose information was read then.
            if (const KeyInfo *known = slot_->knownKeyCopy(id.buf, idLength, index)) {
                *info = *known;
                *keySlot = index;
                if (copyFromContainer)
                    *copyFromContainer = true;
                return CKR_OK;
            }
            if (vxtoken_getKeyInfo(context, index, info) != 0)
                return CKR_OBJECT_HANDLE_INVALID;
            if (info->type == VXTOKEN_KEY_TYPE_RSA_CRT) {
                slot_->rememberKeyCopy(id.buf, idLength, index, *info);
                *keySlot = index;
                if (copyFromContainer)
                    *copyFromContainer = true;
                return CKR_OK;
            }
            // Something else carries the name: it is not our key.
            vxtoken_setName(context, index, nullptr, 0);
        }
    }
    uint32_t placed =
        vxtoken_uploadKey(context, VXTOKEN_KEY_SLOT_ANY, wrapped->buf, static_cast<unsigned short>(wrapped->size));
    if (placed >= VXTOKEN_KEY_SLOT_COUNT) {
        deviceError_ = placed;
        return CKR_DEVICE_ERROR;
    }
    unsigned char index = static_cast<unsigned char>(placed);
    bool named = nameable && vxtoken_setName(context, index, id.buf, static_cast<unsigned char>(id.size)) == 0;
    if (vxtoken_getKeyInfo(context, index, info) != 0)
        return CKR_OBJECT_HANDLE_INVALID;
    if (named && info->type == VXTOKEN_KEY_TYPE_RSA_CRT)
        slot_->rememberKeyCopy(id.buf, idLength, index, *info);
    *keySlot = index;
    if (copyFromContainer)
        *copyFromContainer = true;
    return CKR_OK;
}

// ---- starting an operation -------------------------------------------------------

bool Session::ownsTokenOperation() const
{
    const TokenOperation &op = tokenOperation();
    return op.active && op.owner == handle_;
}

void Session::endTokenOperation()
{
    TokenOperation &op = tokenOperation();
    if (!op.active || op.owner != handle_)
        return;
    op.active = false;
    endTransaction();
}

// The key refused a step of the operation: a container copy it cannot use
// is given up, its answer is kept for C_GetSessionInfo, and the operation
// ends.
CK_RV Session::failTokenOperation(uint32_t result)
{
    // What the module knew of the key's slots may no longer hold.
    slot_->forgetKeyCopies();
    giveUpUnusableKey(slot_->context(), tokenOperation(), result);
    deviceError_ = result;
    endTokenOperation();
    // A key command finds the key gone as an invalid handle: the same
    // answer as a check before the step would have given.
    return result == VXTOKEN_KM_INVALID_HANDLE ? CKR_TOKEN_NOT_PRESENT : CKR_DEVICE_ERROR;
}

// A step of a running operation runs inside the card transaction its Init
// started; there every key command checks the key itself (once per
// transaction, with no other program able to take the card), so the step
// asks the key only when no transaction is held.
CK_RV Session::keyPresentForStep() { return transactionDepth_ > 0 ? CKR_OK : slot_->isValid(); }

CK_RV Session::cipherInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key, uint32_t kind, bool forSignature)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (!slot_->handles().isIssued(key))
        return CKR_OBJECT_HANDLE_INVALID;

    // A CKM_RSA_PKCS signature is the raw private-key operation of the
    // RSA cipher, run as an encryption.
    bool asSignature = forSignature && mechanism->mechanism != CKM_RSA_PKCS;
    CK_FLAGS flag = asSignature ? CKF_SIGN : kind == TokenOperation::kDecrypt ? CKF_DECRYPT : CKF_ENCRYPT;
    const CipherAlgorithmInfo *algorithm = nullptr;

    if (isTemporaryKey(key)) {
        // A mechanism the module does not offer for this operation is
        // refused as such, whatever the key.
        if (CK_RV offered = getCipherAlgoritm(mechanism->mechanism, flag, &algorithm); offered != CKR_OK)
            return offered;
        if (forSignature)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (softOperation_)
            return CKR_OPERATION_ACTIVE;
        unsigned long index = key - HandleRegistry::kTemporaryKeyBase;
        const ObjectStore &objects = slot_->objects();
        const OwnedTemplate *object = index < objects.temporaryKeyCount()
            ? objects.getTemplateByNumber(index, HandleRegistry::kTemporaryKeys)
            : nullptr;
        if (!object)
            return CKR_OBJECT_HANDLE_INVALID;
        const CK_ATTRIBUTE *value = nullptr;
        for (unsigned long i = 0; i < object->count() && !value; ++i)
            if (object->attributes()[i].type == CKA_VALUE)
                value = &object->attributes()[i];
        if (!value)
            return CKR_OBJECT_HANDLE_INVALID;
        auto cipher = SoftCipher::make(mechanism->mechanism, mechanism->pParameter, mechanism->ulParameterLen,
                                       static_cast<const unsigned char *>(value->pValue), value->ulValueLen,
                                       kind == TokenOperation::kEncrypt);
        if (!cipher)
            return CKR_ARGUMENTS_BAD;
        softOperation_ = std::move(cipher);
        return CKR_OK;
    }

    TokenOperation &op = tokenOperation();
    if (op.active) {
        CK_RV ignored = CKR_OK;
        if (Session::byHandle(op.owner, &ignored))
            return CKR_OPERATION_ACTIVE;
        // Its session closed (and ended its key transaction with it).
        op.active = false;
    }
    if (slot_->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    // The key's own slots serve the logged-in user only, as they are listed
    // only to that user.
    if (key >= 1 && key <= HandleRegistry::kUserKeyHandle && !slot_->loggedIn)
        return CKR_USER_NOT_LOGGED_IN;

    CK_RV rv = getCipherAlgoritm(mechanism->mechanism, flag, &algorithm);
    if (rv != CKR_OK)
        return rv;

    startTransaction();
    unsigned char keySlot = 0;
    KeyInfo info{};
    bool copy = false;
    rv = loadKey(key, mechanism->mechanism, &keySlot, &info, &copy);
    if (rv != CKR_OK) {
        endTransaction();
        return rv;
    }
    const unsigned char *parameter = static_cast<const unsigned char *>(mechanism->pParameter);
    // The length goes to the key as one byte.
    unsigned char parameterLength = parameter ? static_cast<unsigned char>(mechanism->ulParameterLen) : 0;
    uint32_t result;
    if (asSignature) {
        result = vxtoken_signSelect(slot_->context(), keySlot,
                                    static_cast<SignatureAlgorithm>(algorithm->signatureAlgorithm), parameter,
                                    parameterLength);
    } else {
        // Decryption in CBC needs the IV as much as encryption does.
        if (!algorithm->ivExpected)
            parameter = nullptr, parameterLength = 0;
        result =
            vxtoken_cipherSelect(slot_->context(), keySlot, static_cast<CipherAlgorithm>(algorithm->cipherAlgorithm),
                                 parameter, parameterLength);
    }
    if (result != 0) {
        slot_->forgetKeyCopies();
        deviceError_ = result;
        endTransaction();
        return CKR_DEVICE_ERROR;
    }
    op.active = true;
    op.algorithm = *algorithm;
    op.kind = asSignature ? TokenOperation::kSign : kind;
    op.keyInfo = info;
    op.keySlot = keySlot;
    op.owner = handle_;
    op.forSignature = forSignature;
    op.copyFromContainer = copy;
    return CKR_OK;
}

CK_RV Session::encryptInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    return cipherInit(mechanism, key, TokenOperation::kEncrypt, false);
}

CK_RV Session::decryptInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    return cipherInit(mechanism, key, TokenOperation::kDecrypt, false);
}

CK_RV Session::signInit(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    return cipherInit(mechanism, key, TokenOperation::kEncrypt, true);
}

// ---- on the key -----------------------------------------------------------------------

// The process commands on the key, in chunks of whole blocks, the last one
// closing the operation when final. lastPartOnly: the Final call of a
// multi-part operation, which feeds nothing.
CK_RV Session::tokenProcess(uint32_t kind, const unsigned char *in, CK_ULONG inLength, unsigned char *out,
                            CK_ULONG *outLength, bool final, bool lastPartOnly)
{
    TokenOperation &op = tokenOperation();
    if (!ownsTokenOperation() || op.kind != kind)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLength || (inLength && !in))
        return CKR_ARGUMENTS_BAD;
    uint64_t block = blockOf(op);
    // The size answered to a size query or a buffer too small. What is left
    // for the Final call: RSA gives all its output at the end, a padded
    // cipher one block at most.
    CK_ULONG bound;
    if (lastPartOnly)
        bound = (op.algorithm.padded || op.algorithm.blockSize == 0) ? static_cast<CK_ULONG>(block) : 0;
    else
        bound = static_cast<CK_ULONG>(block * (inLength / block + 1));
    if (!out) {
        *outLength = bound;
        return CKR_OK;
    }
    if (keyPresentForStep() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;

    VXTokenContext context = slot_->context();
    JobType job = kind == TokenOperation::kDecrypt ? VXTOKEN_JOB_DECRYPT : VXTOKEN_JOB_ENCRYPT;
    size_t chunk = tokenChunkSize(block);
    CK_ULONG position = 0;
    CK_ULONG produced = 0;
    do {
        size_t n = std::min<CK_ULONG>(chunk, inLength - position);
        bool last = position + n >= inLength;
        if (n == 0 && !final)
            break;
        unsigned long room = *outLength - produced;
        uint32_t result =
            vxtoken_cipherProcess(context, job, in ? in + position : nullptr, static_cast<unsigned char>(n),
                                  out + produced, &room, last && final ? 1 : 0);
        if (result == VXTOKEN_KM_INSUFFICIENT_BUFFER) {
            *outLength = bound;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (result != 0)
            return failTokenOperation(result);
        produced += room;
        position += n;
    } while (position < inLength);
    *outLength = produced;
    if (final)
        endTokenOperation();
    return CKR_OK;
}

CK_RV Session::tokenFinal(uint32_t kind, unsigned char *out, CK_ULONG *outLength)
{
    return tokenProcess(kind, nullptr, 0, out, outLength, true, true);
}

// ---- in the module -------------------------------------------------------------------

CK_RV Session::softProcess(bool encrypt, const unsigned char *in, CK_ULONG inLength, unsigned char *out,
                           CK_ULONG *outLength, bool final)
{
    if (!outLength || (inLength && !in))
        return CKR_ARGUMENTS_BAD;
    SoftCipher &cipher = *softOperation_;
    (void)encrypt;
    // The size is known before anything is fed, so a size query or a
    // buffer too small consumes nothing.
    CK_ULONG needed = cipher.outputSize(inLength, final);
    if (!out) {
        *outLength = needed;
        return CKR_OK;
    }
    if (*outLength < needed) {
        *outLength = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!cipher.feed(in, inLength, final)) {
        softOperation_.reset();
        return CKR_ARGUMENTS_BAD;
    }
    *outLength = cipher.take(out);
    if (final)
        softOperation_.reset();
    return CKR_OK;
}

CK_RV Session::encryptUpdate(const unsigned char *in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength,
                             bool final)
{
    if (softOperation_ && softOperation_->encrypting())
        return softProcess(true, in, inLength, out, outLength, final);
    if (ownsTokenOperation() && tokenOperation().forSignature)
        return CKR_OPERATION_NOT_INITIALIZED;
    return tokenProcess(TokenOperation::kEncrypt, in, inLength, out, outLength, final);
}

CK_RV Session::encryptFinal(unsigned char *out, CK_ULONG *outLength)
{
    if (softOperation_ && softOperation_->encrypting())
        return softProcess(true, nullptr, 0, out, outLength, true);
    if (ownsTokenOperation() && tokenOperation().forSignature)
        return CKR_OPERATION_NOT_INITIALIZED;
    return tokenFinal(TokenOperation::kEncrypt, out, outLength);
}

CK_RV Session::decryptUpdate(const unsigned char *in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength,
                             bool final)
{
    if (softOperation_ && !softOperation_->encrypting())
        return softProcess(false, in, inLength, out, outLength, final);
    return tokenProcess(TokenOperation::kDecrypt, in, inLength, out, outLength, final);
}

CK_RV Session::decryptFinal(unsigned char *out, CK_ULONG *outLength)
{
    if (softOperation_ && !softOperation_->encrypting())
        return softProcess(false, nullptr, 0, out, outLength, true);
    return tokenFinal(TokenOperation::kDecrypt, out, outLength);
}

// ---- signatures ------------------------------------------------------------------------

CK_RV Session::rsaSign(const unsigned char *data, CK_ULONG length, unsigned char *signature, CK_ULONG *signatureLength)
{
    const TokenOperation &op = tokenOperation();
    if (!signatureLength)
        return CKR_ARGUMENTS_BAD;
    if (keyPresentForStep() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    CK_ULONG k = op.keyInfo.size / 8u;
    if (!signature) {
        *signatureLength = k;
        return CKR_OK;
    }
    if (*signatureLength < k) {
        *signatureLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    // PKCS #1 v1.5 needs 11 bytes of the block for its padding.
    if (k < length + 11) {
        endTokenOperation();
        return CKR_DATA_INVALID;
    }
    return tokenProcess(TokenOperation::kEncrypt, data, length, signature, signatureLength, true);
}

CK_RV Session::sign(const unsigned char *data, CK_ULONG length, unsigned char *signature, CK_ULONG *signatureLength)
{
    const TokenOperation &op = tokenOperation();
    if (!ownsTokenOperation() || !op.forSignature)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (op.kind == TokenOperation::kEncrypt)
        return rsaSign(data, length, signature, signatureLength);
    if (!signatureLength || (length && !data))
        return CKR_ARGUMENTS_BAD;
    // A size query, or a buffer too small, leaves the data unfed: the
    // caller sends it again with the call that signs.
    CK_ULONG k = static_cast<CK_ULONG>(blockOf(op));
    if (!signature) {
        *signatureLength = k;
        return CKR_OK;
    }
    if (*signatureLength < k) {
        *signatureLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = signUpdate(data, length);
    if (rv != CKR_OK)
        return rv;
    return signFinal(signature, signatureLength);
}

CK_RV Session::signUpdate(const unsigned char *data, CK_ULONG length)
{
    TokenOperation &op = tokenOperation();
    if (!ownsTokenOperation() || op.kind != TokenOperation::kSign)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (length && !data)
        return CKR_ARGUMENTS_BAD;
    if (keyPresentForStep() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    VXTokenContext context = slot_->context();
    for (CK_ULONG position = 0; position < length;) {
        size_t n = std::min<CK_ULONG>(kSignChunkSize, length - position);
        unsigned long room = 0;
        uint32_t result = vxtoken_cipherProcess(context, VXTOKEN_JOB_SIGN, data + position,
                                                static_cast<unsigned char>(n), nullptr, &room, 0);
        if (result != 0)
            return failTokenOperation(result);
        position += n;
    }
    return CKR_OK;
}

CK_RV Session::signFinal(unsigned char *signature, CK_ULONG *signatureLength)
{
    TokenOperation &op = tokenOperation();
    if (!ownsTokenOperation() || op.kind != TokenOperation::kSign)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!signatureLength)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG k = static_cast<CK_ULONG>(blockOf(op));
    if (!signature) {
        *signatureLength = k;
        return CKR_OK;
    }
    if (keyPresentForStep() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    if (*signatureLength < k) {
        *signatureLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    VXTokenContext context = slot_->context();
    unsigned long room = *signatureLength;
    uint32_t result = vxtoken_cipherProcess(context, VXTOKEN_JOB_SIGN, nullptr, 0, signature, &room, 1);
    if (result != 0)
        return failTokenOperation(result);
    *signatureLength = room;
    endTokenOperation();
    return CKR_OK;
}

}  // namespace cryptoki
