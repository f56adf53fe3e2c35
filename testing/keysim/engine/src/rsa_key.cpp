/*
 * Converts RSA private and public keys to and from byte layouts built from 16-bit big-endian
 * length prefixes followed by big-endian integers. There are three layouts: a six-number value (e,
 * p, q, dP, dQ, qInv), a CRT blob with a type byte, a 16-bit bit count and five numbers, and a
 * public blob of type 4 holding e and n. Decoding rebuilds what is not stored: n is p·q, d is e⁻¹
 * mod λ with λ = lcm(p−1, q−1), and for CRT blobs e itself is recovered from dP and dQ. Private
 * keys are then passed through Crypto++ validation, so malformed or inconsistent input yields
 * nullopt instead of a key.
 */
#include "keysim/rsa_key.h"

#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>

namespace keysim {

using CryptoPP::Integer;
using CryptoPP::InvertibleRSAFunction;

namespace {

// A width of zero means the minimal size, but never less than one byte, so zero is written as a
// single zero byte rather than an empty field. A nonzero width pads the value with leading zeros.
// For example, 65537 with width 0 becomes 00 03 01 00 01.
template <typename Buffer> void putInteger(Buffer &out, const Integer &v, std::size_t width = 0)
{
    std::size_t size = width ? width : std::max<std::size_t>(v.MinEncodedSize(), 1);
    putBe16(out, static_cast<unsigned>(size));
    std::size_t at = out.size();
    out.resize(at + size);
    v.Encode(out.data() + at, size);
}

// Reads one length-prefixed number; advances *pos.
std::optional<Integer> takeInteger(ByteView in, std::size_t *pos)
{
    // On failure *pos may already have moved past the length prefix. A zero length decodes as the
    // integer zero.
    if (in.size() - *pos < 2)
        return std::nullopt;
    std::size_t len = be16(in.data() + *pos);
    *pos += 2;
    if (in.size() - *pos < len)
        return std::nullopt;
    Integer v(in.data() + *pos, len);
    *pos += len;
    return v;
}

// Adds m once when the remainder is negative, giving a result in [0, m) for positive m.
Integer nonNegativeMod(const Integer &x, const Integer &m)
{
    Integer r = x % m;
    if (r.IsNegative())
        r += m;
    return r;
}

// x = a1 mod m1, x = a2 mod m2 for moduli that need not be coprime.
std::optional<Integer> combine(const Integer &a1, const Integer &m1, const Integer &a2, const Integer &m2)
{
    // A solution exists only when a1 ≡ a2 mod g. It is x = a1 + m1·t with t ≡ (diff/g)·(m1/g)⁻¹
    // mod (m2/g), reduced mod lcm = (m1/g)·m2. When m2/g is 1 no inverse exists and t is 0.
    // Example: a1=1, m1=4, a2=3, m2=6 gives g=2, m2g=3, m1g=2, inverse 2, t=2, x=9, and 9 mod 4 =
    // 1, 9 mod 6 = 3.
    Integer g = Integer::Gcd(m1, m2);
    Integer diff = a2 - a1;
    if (!nonNegativeMod(diff, g).IsZero())
        return std::nullopt;
    Integer m2g = m2 / g;
    Integer m1g = nonNegativeMod(m1 / g, m2g);
    Integer t = m2g.IsUnit() ? Integer::Zero() : nonNegativeMod((diff / g) * m1g.InverseMod(m2g), m2g);
    Integer l = (m1 / g) * m2;
    return nonNegativeMod(a1 + m1 * t, l);
}

// Runs validation at level 1 with a fresh RNG, and turns any Crypto++ exception into false.
bool valid(const InvertibleRSAFunction &key)
{
    CryptoPP::AutoSeededRandomPool rng;
    try {
        return key.Validate(rng, 1);
    } catch (const CryptoPP::Exception &) {
        return false;
    }
}

}  // namespace

// Each number is written at its minimal width, in the same order decodeRsaValue reads them back.
SecureBytes encodeRsaValue(const InvertibleRSAFunction &key)
{
    SecureBytes out;
    putInteger(out, key.GetPublicExponent());
    putInteger(out, key.GetPrime1());
    putInteger(out, key.GetPrime2());
    putInteger(out, key.GetModPrime1PrivateExponent());
    putInteger(out, key.GetModPrime2PrivateExponent());
    putInteger(out, key.GetMultiplicativeInverseOfPrime2ModPrime1());
    return out;
}

std::optional<InvertibleRSAFunction> decodeRsaValue(ByteView value)
{
    std::size_t pos = 0;
    Integer parts[6];
    for (Integer &part : parts) {
        auto v = takeInteger(value, &pos);
        if (!v)
            return std::nullopt;
        part = *v;
    }
    // Exactly six numbers must fill the value; any trailing byte rejects it.
    if (pos != value.size())
        return std::nullopt;
    const Integer &e = parts[0], &p = parts[1], &q = parts[2];
    if (p <= Integer::One() || q <= Integer::One() || e <= Integer::One())
        return std::nullopt;
    Integer lambda = CryptoPP::LCM(p - 1, q - 1);
    // The gcd check guarantees that the inverse below exists. The stored dP, dQ and qInv are used
    // as given, and a mismatch is left to valid().
    if (Integer::Gcd(e, lambda) != Integer::One())
        return std::nullopt;
    Integer d = e.InverseMod(lambda);
    InvertibleRSAFunction key;
    key.Initialize(p * q, e, d, p, q, parts[3], parts[4], parts[5]);
    if (!valid(key))
        return std::nullopt;
    return key;
}

std::optional<InvertibleRSAFunction> rsaFromCrt(const Integer &p, const Integer &q, const Integer &dP,
                                                const Integer &dQ, const Integer &qInv)
{
    // dP ≡ e⁻¹ mod p−1, so e ≡ dP⁻¹ mod p−1, and the same holds for q. combine() joins the two
    // congruences even though p−1 and q−1 share a factor of 2. Example: p=5, q=7, dP=1, dQ=5 gives
    // combine(1,4,5,6) = 5 = e. Only e mod λ can be recovered, so an e of λ or larger comes back
    // reduced.
    if (p <= Integer::One() || q <= Integer::One() || dP.IsZero() || dQ.IsZero())
        return std::nullopt;
    Integer p1 = p - 1, q1 = q - 1;
    if (Integer::Gcd(dP, p1) != Integer::One() || Integer::Gcd(dQ, q1) != Integer::One())
        return std::nullopt;
    auto e = combine(dP.InverseMod(p1), p1, dQ.InverseMod(q1), q1);
    if (!e || *e <= Integer::One())
        return std::nullopt;
    Integer lambda = CryptoPP::LCM(p1, q1);
    if (Integer::Gcd(*e, lambda) != Integer::One())
        return std::nullopt;
    Integer d = e->InverseMod(lambda);
    InvertibleRSAFunction key;
    key.Initialize(p * q, *e, d, p, q, dP, dQ, qInv);
    if (!valid(key))
        return std::nullopt;
    return key;
}

std::optional<CrtBlob> parseCrtBlob(ByteView blob)
{
    // The layout is: byte 0 the type, bytes 1–2 the bits, then p, q, qInv, dP and dQ. The type and
    // bits are copied without being checked against the key.
    if (blob.size() < 3)
        return std::nullopt;
    CrtBlob out;
    out.type = blob[0];
    out.bits = be16(blob.data() + 1);
    std::size_t pos = 3;
    Integer parts[5];  // p, q, qInv, dP, dQ
    for (Integer &part : parts) {
        auto v = takeInteger(blob, &pos);
        if (!v)
            return std::nullopt;
        part = *v;
    }
    // The host zero-fills the blob it creates, so trailing zeros are allowed.
    for (; pos < blob.size(); ++pos)
        if (blob[pos] != 0)
            return std::nullopt;
    // The blob stores qInv third, while rsaFromCrt takes it last, hence the index shuffle.
    auto key = rsaFromCrt(parts[0], parts[1], parts[3], parts[4], parts[2]);
    if (!key)
        return std::nullopt;
    out.key = *key;
    return out;
}

Bytes makeCrtBlob(std::uint8_t type, std::uint16_t bits, const InvertibleRSAFunction &key)
{
    Bytes out{type};
    putBe16(out, bits);
    // All five fields use the minimal width of p. parseCrtBlob accepts any field widths.
    std::size_t L = key.GetPrime1().MinEncodedSize();
    putInteger(out, key.GetPrime1(), L);
    putInteger(out, key.GetPrime2(), L);
    putInteger(out, key.GetMultiplicativeInverseOfPrime2ModPrime1(), L);
    putInteger(out, key.GetModPrime1PrivateExponent(), L);
    putInteger(out, key.GetModPrime2PrivateExponent(), L);
    return out;
}

Bytes publicKeyBlob(const CryptoPP::RSAFunction &key, std::uint16_t bits)
{
    Bytes out{4};
    putBe16(out, bits);
    putInteger(out, key.GetPublicExponent());
    // The modulus field is padded to whole bytes for `bits`; for example, 2048 bits gives a
    // 256-byte field.
    putInteger(out, key.GetModulus(), (bits + 7) / 8);
    return out;
}

std::optional<CryptoPP::RSAFunction> parsePublicKeyBlob(ByteView blob, std::uint16_t *bits)
{
    // Only the type byte and the framing are checked. The key values are not validated, and *bits
    // is written only when the parse succeeds and the pointer is non-null.
    if (blob.size() < 3 || blob[0] != 4)
        return std::nullopt;
    std::size_t pos = 3;
    auto e = takeInteger(blob, &pos);
    if (!e)
        return std::nullopt;
    auto n = takeInteger(blob, &pos);
    if (!n || pos != blob.size())
        return std::nullopt;
    if (bits)
        *bits = be16(blob.data() + 1);
    CryptoPP::RSAFunction key;
    key.Initialize(*n, *e);
    return key;
}

}  // namespace keysim
