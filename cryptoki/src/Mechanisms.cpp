// The mechanism tables: what the module offers, and which of the key's
// algorithms serves each mechanism.
#include "Mechanisms.h"

#include <algorithm>

namespace cryptoki {

namespace {

// Shared by DES3 CBC, DES3 ECB and RSA_PKCS. DES3_CBC_PAD adds wrap, unwrap and derive on top.
constexpr CK_FLAGS kCipherFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kGenerateFlags = CKF_HW | CKF_GENERATE;
// Hosts look for a key-pair mechanism by CKF_GENERATE_KEY_PAIR.
constexpr CK_FLAGS kPairFlags = CKF_HW | CKF_GENERATE_KEY_PAIR;

}  // namespace

// The three tables run in parallel: index i of each describes the same mechanism. getMechanismInfo
// and getCipherAlgoritm rely on that alignment.
const CK_MECHANISM_TYPE vexlorMechanisms[kMechanismCount] = {
    CKM_DES3_CBC, CKM_DES3_CBC_PAD,  CKM_DES3_ECB, CKM_DES3_KEY_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
};

const CK_MECHANISM_INFO vexlorMechanismInfos[kMechanismCount] = {
    {0, 0, kCipherFlags},
    {0, 0, kCipherFlags | CKF_WRAP | CKF_UNWRAP | CKF_DERIVE},
    {0, 0, kCipherFlags},
    {0, 0, kGenerateFlags},
    {0, 0, kPairFlags},
    {0, 0, kCipherFlags},
    {0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
};

// DES3_CBC_PAD is the only entry that pads, and the two CBC entries take an IV. The two
// key-generation rows have no algorithm, so getCipherAlgoritm refuses them.
const CipherAlgorithmInfo vexlorCipherAlgorithms[kMechanismCount] = {
    {VXTOKEN_CIPHER_DES3_CBC, 0, 0, 1, 8},
    {VXTOKEN_CIPHER_DES3_CBC_PAD, 0, 1, 1, 8},
    {VXTOKEN_CIPHER_DES3_ECB, 0, 0, 0, 8},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {VXTOKEN_CIPHER_RSA_PKCS, 0, 0, 0, 0},
    {0, VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, 0, 0, 0},
};

CK_RV getMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    // Capacity is read before *count is overwritten, because *count carries the caller's room in
    // and the total out. A null list is a size query and returns 7.
    CK_ULONG capacity = *count;
    *count = kMechanismCount;
    if (!list)
        return CKR_OK;
    // *count already reports 7, so the caller can retry with a larger buffer.
    if (capacity < kMechanismCount)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(vexlorMechanisms, vexlorMechanisms + kMechanismCount, list);
    return CKR_OK;
}

CK_RV getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < kMechanismCount; ++i) {
        if (vexlorMechanisms[i] == type) {
            *info = vexlorMechanismInfos[i];
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV getCipherAlgoritm(CK_MECHANISM_TYPE mechanism, CK_FLAGS operationFlag, const CipherAlgorithmInfo **out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < kMechanismCount; ++i) {
        // For example, CKM_SHA1_RSA_PKCS asked for CKF_ENCRYPT is skipped, because its flags are
        // HW|SIGN|VERIFY. The loop then ends in CKR_MECHANISM_INVALID.
        if (vexlorMechanisms[i] != mechanism || !(vexlorMechanismInfos[i].flags & operationFlag))
            continue;
        const CipherAlgorithmInfo &entry = vexlorCipherAlgorithms[i];
        // For example, DES3_KEY_GEN asked for CKF_GENERATE passes the flag test but has no
        // algorithm.
        if (entry.cipherAlgorithm == 0 && entry.signatureAlgorithm == 0)
            return CKR_MECHANISM_INVALID;
        *out = &entry;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

size_t tokenChunkSize(uint64_t blockSize)
{
    // A block size of 0 or 256 gives 255. A block size of 8 gives 250/8 = 31 blocks, which is 248
    // bytes.
    if (blockSize == 0 || blockSize > 250)
        return 255;
    return static_cast<size_t>(250 / blockSize * blockSize);
}

TokenOperation &tokenOperation()
{
    static TokenOperation operation;
    return operation;
}

}  // namespace cryptoki
