// The key store and the blob.
//
//   00 F0 30 00            LIST: count 00 10 (the 16 slots) and a 2-byte map,
//                          bit (i mod 8) of byte (i div 8) set when slot i
//                          holds a key
//   00 F0 31 s 03 t b b    GENERATE a random key of type t (1, 2 or 3) and
//                          b bits (a multiple of 8, at most 2040)
//   00 F0 32 s Lc w        UPLOAD the wrapped form w (wrap.h)
//   00 F0 33 s             DOWNLOAD the slot's key in wrapped form
//   00 F0 34 s             DELETE: the slot is emptied and its name blanked
//   00 F0 35 s             INFO: type, bits (2), name
//   00 F0 36 s Lc t b b v  IMPORT the value v as a key of type t and b bits
//   00 F0 37 s Lc name     SET NAME (also of an empty slot; Lc may be 0)
//   00 F0 3A 00 Lc name    FIND the first slot with a key of that name:
//                          one byte, or 6A 82
//   00 F0 40 n 00          RANDOM: exactly n bytes
//   00 F0 50 s 03 02 b b   GENERATE an RSA pair (512 to 2048 bits, e 65537);
//                          the blob receives the public key (rsa_key.h)
//   00 F0 51 s             LOAD the wrapped key held in the blob
//   00 F0 52 s             COPY the slot's key into the blob, wrapped
//   00 F0 53 s             LOAD the RSA CRT blob (type 6 and the modulus'
//                          own bit count)
//   00 F2 alg s Lc data    SELECT key and algorithm (crypto_operation.h)
//   00 F4 final job Lc in  PROCESS
//   00 0E 00 00            ERASE the blob
//   00 D0 hi lo            CREATE the blob of that size (zero-filled)
//   00 D6 hi lo Lc piece   WRITE at that offset
//   00 B0 hi lo            READ up to 256 bytes from that offset
//
// Placing commands (31, 32, 36, 50, 51, 53) take slot 0-15, or 255 to let the
// key choose the first free slot, whose number is then the reply's only
// byte; a full key answers 6A 84. Empty slots answer 6A 82, slots above 15
// (or 255 where it makes no sense) 6A 86, a blob that exists when a command
// wants to make it 93 02.
#include <cryptopp/rsa.h>

#include "engine_session.h"
#include "keysim/rsa_key.h"
#include "keysim/wrap.h"

namespace keysim {

namespace {
namespace ins = halvane::wire::key::ins;
namespace keys = halvane::wire::key::keys;
constexpr std::uint8_t kAnySlot = 255;
bool isSlot(std::uint8_t s) { return s < kSlotCount; }
bool isSymmetric(std::uint8_t type) { return type == 1 || type == 2 || type == 3; }
}  // namespace

int Engine::freeSlot() const
{
    for (int i = 0; i < kSlotCount; ++i)
        if (!card_.slots[i].used)
            return i;
    return -1;
}

Response Engine::placeKey(std::uint8_t slotArg, std::uint8_t type, std::uint16_t bits, SecureBytes value)
{
    Response r;
    int slot = slotArg;
    if (slotArg == kAnySlot) {
        slot = freeSlot();
        if (slot < 0)
            return Response::status(sw::kNoSpace);
        r.data.push_back(static_cast<std::uint8_t>(slot));
        card_.slots[slot].name = blankName();
    } else if (!isSlot(slotArg)) {
        return Response::status(sw::kWrongP1P2);
    }
    KeySlot &k = card_.slots[slot];
    k.used = true;
    k.type = type;
    k.bits = bits;
    k.value = std::move(value);
    if (session_->operationSlot == slot) {
        session_->operation.reset();
        session_->operationSlot = -1;
    }
    changed();
    return r;
}

Response Engine::listKeys()
{
    Response r;
    r.data = {0x00, static_cast<std::uint8_t>(kSlotCount), 0x00, 0x00};
    for (int i = 0; i < kSlotCount; ++i)
        if (card_.slots[i].used)
            r.data[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return r;
}

Response Engine::keyStore(const Command &c)
{
    const std::uint8_t slot = c.p2;
    const Bytes &d = c.data;
    switch (c.p1) {
    case keys::kList:
        return listKeys();

    case keys::kGenerate: {  // generate
        if (d.size() != 3)
            return Response::status(sw::kWrongLength);
        std::uint8_t type = d[0];
        std::uint16_t bits = be16(&d[1]);
        if (!isSymmetric(type) || bits == 0 || bits % 8 != 0 || bits / 8 > 255)
            return Response::status(sw::kWrongData);
        if (slot == kAnySlot && freeSlot() < 0)
            return Response::status(sw::kNoSpace);
        SecureBytes value(bits / 8);
        rng_.GenerateBlock(value.data(), value.size());
        return placeKey(slot, type, bits, std::move(value));
    }

    case keys::kUpload: {  // upload
        auto key = unwrapKey(card_, d);
        if (!key)
            return Response::status(sw::kWrongData);
        return placeKey(slot, key->type, key->bits, std::move(key->value));
    }

    case keys::kDownload: {  // download
        if (!isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        const KeySlot &k = card_.slots[slot];
        if (!k.used)
            return Response::status(sw::kNotFound);
        Response r;
        r.data = wrapKey(card_, k.type, k.bits, k.value);
        if (r.data.size() > kMaxReplyData)
            return Response::status(sw::kWrongLength);
        return r;
    }

    case keys::kDelete: {  // delete
        if (!isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        KeySlot &k = card_.slots[slot];
        if (!k.used)
            return Response::status(sw::kNotFound);
        k = KeySlot{};
        if (session_->operationSlot == slot) {
            session_->operation.reset();
            session_->operationSlot = -1;
        }
        changed();
        return {};
    }

    case keys::kInfo: {  // info
        if (!isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        const KeySlot &k = card_.slots[slot];
        if (!k.used)
            return Response::status(sw::kNotFound);
        Response r;
        r.data.push_back(k.type);
        putBe16(r.data, k.bits);
        append(r.data, k.name);
        return r;
    }

    case keys::kImport: {  // import
        if (d.size() < 4)
            return Response::status(sw::kWrongLength);
        std::uint8_t type = d[0];
        std::uint16_t bits = be16(&d[1]);
        SecureBytes value(d.begin() + 3, d.end());
        if (type == kKeyTypeRsaCrt && !decodeRsaValue(value))
            return Response::status(sw::kWrongData);
        return placeKey(slot, type, bits, std::move(value));
    }

    case keys::kSetName: {  // set name
        if (!isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        if (d.size() > kMaxNameLength)
            return Response::status(sw::kWrongLength);
        card_.slots[slot].name = d;
        changed();
        return {};
    }

    case keys::kFind: {  // find by name
        if (c.p2 != 0)
            return Response::status(sw::kWrongP1P2);
        for (int i = 0; i < kSlotCount; ++i) {
            const KeySlot &k = card_.slots[i];
            if (k.used && k.name == d)
                return Response{{static_cast<std::uint8_t>(i)}, sw::kOk, {}};
        }
        return Response::status(sw::kNotFound);
    }

    case keys::kRandom: {  // random
        Response r;
        r.data.resize(c.p2);
        rng_.GenerateBlock(r.data.data(), r.data.size());
        return r;
    }

    case keys::kGeneratePair: {  // RSA pair into the blob
        if (d.size() != 3)
            return Response::status(sw::kWrongLength);
        std::uint16_t bits = be16(&d[1]);
        if (d[0] != kKeyPairRsa || bits < kMinRsaBits || bits > kMaxRsaBits || bits % 8 != 0)
            return Response::status(sw::kWrongData);
        if (slot != kAnySlot && !isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        if (slot == kAnySlot && freeSlot() < 0)
            return Response::status(sw::kNoSpace);
        if (card_.blob)
            return Response::status(sw::kBlobMustBeErased);
        CryptoPP::InvertibleRSAFunction key;
        key.Initialize(rng_, bits, CryptoPP::Integer(65537));
        Response r = placeKey(slot, kKeyTypeRsaCrt, bits, encodeRsaValue(key));
        if (r.sw != sw::kOk)
            return r;
        Bytes pub = publicKeyBlob(key, bits);
        card_.blob = SecureBytes(pub.begin(), pub.end());
        return r;
    }

    case keys::kLoadBlob: {  // load from the blob
        if (!card_.blob)
            return Response::status(sw::kNotFound);
        auto key = unwrapKey(card_, *card_.blob);
        if (!key)
            return Response::status(sw::kWrongData);
        return placeKey(slot, key->type, key->bits, std::move(key->value));
    }

    case keys::kCopyToBlob: {  // copy into the blob
        if (!isSlot(slot))
            return Response::status(sw::kWrongP1P2);
        const KeySlot &k = card_.slots[slot];
        if (!k.used)
            return Response::status(sw::kNotFound);
        if (card_.blob)
            return Response::status(sw::kBlobMustBeErased);
        Bytes wrapped = wrapKey(card_, k.type, k.bits, k.value);
        card_.blob = SecureBytes(wrapped.begin(), wrapped.end());
        changed();
        return {};
    }

    case keys::kLoadCrt: {  // load the CRT blob
        if (!card_.blob)
            return Response::status(sw::kNotFound);
        auto crt = parseCrtBlob(*card_.blob);
        if (!crt || crt->type != kKeyTypeRsaCrt || crt->key.GetModulus().BitCount() != crt->bits ||
            crt->bits > kMaxRsaBits)
            return Response::status(sw::kWrongData);
        return placeKey(slot, kKeyTypeRsaCrt, crt->bits, encodeRsaValue(crt->key));
    }

    default:
        return Response::status(sw::kWrongP1P2);
    }
}

Response Engine::cipherSelect(const Command &c)
{
    const std::uint8_t slot = c.p2;
    if (!isSlot(slot))
        return Response::status(slot == kAnySlot ? sw::kNotFound : sw::kWrongP1P2);
    const KeySlot &k = card_.slots[slot];
    session_->operation.reset();
    session_->operationSlot = -1;
    if (!k.used)
        return Response::status(sw::kNotFound);
    std::uint16_t status = sw::kOk;
    auto op = makeOperation(c.p1, k, c.data, &status);
    if (!op)
        return Response::status(status);
    session_->operation = std::move(op);
    session_->operationSlot = slot;
    return {};
}

Response Engine::cipherProcess(const Command &c)
{
    if (c.p1 > 1 || c.p2 > 2)
        return Response::status(sw::kWrongP1P2);
    if (!session_->operation)
        return Response::status(sw::kConditionsNotSatisfied);
    auto result = session_->operation->process(c.p2, c.p1 == 1, c.data);
    if (auto *status = std::get_if<std::uint16_t>(&result))
        return Response::status(*status);
    Response r;
    r.data = std::move(std::get<Bytes>(result));
    return r;
}

Response Engine::blob(const Command &c)
{
    const std::size_t arg = (static_cast<std::size_t>(c.p1) << 8) | c.p2;
    switch (c.ins) {
    case ins::kEraseBlob:
        if (arg != 0)
            return Response::status(sw::kWrongP1P2);
        if (card_.blob) {
            wipe(card_.blob->data(), card_.blob->size());
            card_.blob.reset();
            changed();
        }
        return {};
    case ins::kCreateBlob:
        if (card_.blob)
            return Response::status(sw::kBlobMustBeErased);
        if (arg > kMaxBlobSize)
            return Response::status(sw::kNoSpace);
        card_.blob = SecureBytes(arg, 0);
        changed();
        return {};
    case ins::kWriteBlob: {
        if (!card_.blob)
            return Response::status(sw::kNotFound);
        if (c.data.empty())
            return Response::status(sw::kWrongLength);
        if (arg > card_.blob->size() || c.data.size() > card_.blob->size() - arg)
            return Response::status(sw::kWrongOffset);
        std::copy(c.data.begin(), c.data.end(), card_.blob->begin() + static_cast<std::ptrdiff_t>(arg));
        changed();
        return {};
    }
    default: {  // B0
        if (!card_.blob)
            return Response::status(sw::kNotFound);
        if (arg > card_.blob->size())
            return Response::status(sw::kWrongOffset);
        std::size_t n = std::min(kMaxReplyData, card_.blob->size() - arg);
        Response r;
        r.data.assign(card_.blob->begin() + static_cast<std::ptrdiff_t>(arg),
                      card_.blob->begin() + static_cast<std::ptrdiff_t>(arg + n));
        return r;
    }
    }
}

}  // namespace keysim
