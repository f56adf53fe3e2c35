// The module's mechanisms, the key algorithms behind them, and the one
// operation on the key that may run at a time.
#ifndef CRYPTOKI_SRC_MECHANISMS_H
#define CRYPTOKI_SRC_MECHANISMS_H

#include <stddef.h>
#include <stdint.h>

#include <vxtoken.h>

#include "Pkcs11.h"

namespace cryptoki {

// How a mechanism runs on the key: the select command's algorithm number
// (cipher or signature, 0 when the mechanism has none), whether the
// algorithm pads, whether it takes an IV, and its block size in bytes (0:
// the key's size in bits divided by 8).
struct CipherAlgorithmInfo {
    uint32_t cipherAlgorithm;
    uint32_t signatureAlgorithm;
    unsigned char padded;
    unsigned char ivExpected;
    uint64_t blockSize;
};

inline constexpr CK_ULONG kMechanismCount = 7;
extern const CK_MECHANISM_TYPE vexlorMechanisms[kMechanismCount];
extern const CK_MECHANISM_INFO vexlorMechanismInfos[kMechanismCount];
extern const CipherAlgorithmInfo vexlorCipherAlgorithms[kMechanismCount];

// C_GetMechanismList and C_GetMechanismInfo once the slot is known.
CK_RV getMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

// The algorithm entry of a mechanism offered for the operation
// (CKF_ENCRYPT, CKF_DECRYPT or CKF_SIGN); CKR_MECHANISM_INVALID when there
// is none or it has no algorithm on the key; out null: CKR_ARGUMENTS_BAD.
CK_RV getCipherAlgoritm(CK_MECHANISM_TYPE mechanism, CK_FLAGS operationFlag, const CipherAlgorithmInfo **out);

// Input bytes the key takes per process command: 255 when a block is
// larger than 250 bytes, else the most whole blocks within 250.
size_t tokenChunkSize(uint64_t blockSize);
// Input bytes per process command of a signature.
inline constexpr size_t kSignChunkSize = 250;

// The operation on the key. The key runs one selected operation at a time,
// so the module has one, whichever session started it; it also holds the
// key transaction its session took at the start.
struct TokenOperation {
    enum Kind : uint32_t { kEncrypt = 0, kDecrypt = 1, kSign = 2 };

    bool active = false;
    CipherAlgorithmInfo algorithm{};
    // Kept after the operation ends.
    uint32_t kind = kDecrypt;
    KeyInfo keyInfo{};
    unsigned char keySlot = 0;
    // The session that started it; an operation whose session is gone is
    // over.
    CK_SESSION_HANDLE owner = 0;
    // Started by C_SignInit (a CKM_RSA_PKCS signature runs as an encryption
    // with the private key).
    bool forSignature = false;
    // The key slot holds a copy the module put there from the container,
    // which can be made again: only such a slot may be given up when the
    // key reports its key unusable.
    bool copyFromContainer = false;
};

TokenOperation &tokenOperation();

}  // namespace cryptoki

#endif
