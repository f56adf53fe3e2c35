/*
 * Implements the GF(2^16) erasure code with log and exponent tables that are shared by the whole
 * process and built on first use. The constructor sizes the transform to the smallest power of
 * two, 2^m, that holds n, and precomputes the transformed logarithms and the transformed inverse
 * rows. encode_init must run before fast_encode: it saves the erasure product of positions 0..k-1
 * and, when the table way is chosen, the encoding coefficients. Both fast_encode and fast_decode
 * either combine whole shares through per-coefficient tables, with an AVX2 path when the processor
 * has one, or run transformPass symbol by symbol. The transform way of fast_decode overwrites
 * flags_ and product_.
 */
#include "codec/reed_solomon16.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace xtarvo {

namespace {

constexpr uint32_t kPolynomial = 0x1100B;  // x^16 + x^12 + x^3 + x + 1
constexpr uint32_t kModulus = 65535;
// The reduction taps: the lower exponents of the polynomial above.
constexpr int kTaps[] = {0, 1, 3, 12};

// Sums and differences of logarithms modulo 65535; 65535 stands for 0 too.
inline uint16_t addMod(uint32_t a, uint32_t b)
{
    // a + b is at most 131070, and the carry folds back in: 65535 + 1 gives 65536 + 1, stored as
    // 1, while 3 + 65532 stays 65535, the other form of 0.
    const uint32_t t = a + b;
    return static_cast<uint16_t>(t + (t >> 16));
}

inline uint16_t subMod(uint32_t a, uint32_t b)
{
    // 5 - 3 gives 65537, folded to 2; 3 - 3 gives 65535, which stands for 0.
    const uint32_t t = a + kModulus - b;
    return static_cast<uint16_t>(t + (t >> 16));
}

inline uint16_t symbolAt(const unsigned char *share, unsigned long s)
{
    // Bytes 0x34, 0x12 give the symbol 0x1234.
    return static_cast<uint16_t>(share[2 * s] | share[2 * s + 1] << 8);
}

inline void putSymbol(unsigned char *share, unsigned long s, uint16_t v)
{
    share[2 * s] = static_cast<unsigned char>(v);
    share[2 * s + 1] = static_cast<unsigned char>(v >> 8);
}

// Symbols handled per block of the table way, so that the block's output
// stays in the first-level cache while every coefficient passes over it.
constexpr unsigned long kBlockSymbols = 4096;

}  // namespace

struct ReedSolomon16::Tables {
    // log[x^i] = i; log[0] = 0 and log[1] = 65535 (which is 0 modulo 65535).
    std::vector<uint16_t> log;
    // exp[i] = exp[i + 65535] = x^i, and exp[131070] = 1, so that any sum of
    // two logarithms indexes it.
    std::vector<uint16_t> exp;

    Tables() : log(65536), exp(131071)
    {
        // v walks the powers of x: the shift multiplies by x, and a value that reaches bit 16 is
        // reduced by an XOR with the polynomial, which clears that bit.
        uint32_t v = 1;
        for (uint32_t i = 0; i < kModulus; ++i) {
            log[v] = static_cast<uint16_t>(i);
            exp[i] = exp[i + kModulus] = static_cast<uint16_t>(v);
            v <<= 1;
            if (v >= 0x10000)
                v ^= kPolynomial;
        }
        log[0] = 0;
        log[1] = static_cast<uint16_t>(kModulus);
        exp[131070] = 1;
    }
};

const ReedSolomon16::Tables &ReedSolomon16::tables()
{
    static const Tables made;
    return made;
}

uint16_t ReedSolomon16::multiply(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    const Tables &t = tables();
    // Each log is at most 65535, so the index is at most 131070, the last exp entry; 1 times 1
    // reads exp[131070], which is 1.
    return t.exp[static_cast<uint32_t>(t.log[a]) + t.log[b]];
}

ReedSolomon16::ReedSolomon16(int k, int n, unsigned long packetSize) : k_(k), n_(n), symbols_(packetSize / 2)
{
    if (packetSize % 2 != 0)
        throw std::invalid_argument("Packet size is not multiplicative of symbol size");
    // A code without data shares, or with more data than shares, would
    // divide by zero in the stages' window arithmetic: refused with the
    // other impossible parameters.
    if (n > N_field || k < 1 || k > n)
        throw std::invalid_argument("Invalid field parameters");
    const Tables &t = tables();
    size_ = 2;
    m_ = 1;
    // size_ is the smallest power of two, at least 2, that is not below n, and m_ is its exponent:
    // n = 10 gives 16 and 4, and n = 1 gives 2 and 1.
    while (size_ < n_) {
        size_ *= 2;
        ++m_;
    }
    product_.assign(static_cast<size_t>(size_), 0);
    encoderProduct_.assign(static_cast<size_t>(size_), 0);
    flags_.assign(static_cast<size_t>(size_), 0);

    logWalsh_.assign(static_cast<size_t>(size_), 0);
    // Entries 0 and 1 stay 0, so in compute_product the term for the position itself and any
    // distance of 1 add nothing.
    for (int i = 2; i < size_; ++i)
        logWalsh_[static_cast<size_t>(i)] = t.log[static_cast<size_t>(i)];
    walsh_mod(logWalsh_.data());
    // Two transforms multiply by size = 2^m; 2^16 is 1 modulo 65535.
    const uint32_t scale = 1u << (16 - m_);
    // With n = 10, m is 4 and each transformed entry is multiplied by 2^12 = 4096.
    for (uint16_t &entry : logWalsh_)
        entry = static_cast<uint16_t>(static_cast<uint64_t>(entry) * scale % kModulus);

    work_.reset(new Row[static_cast<size_t>(size_)]());
    inverseBits_.reset(new Row[static_cast<size_t>(size_)]());
    for (int i = 1; i < size_; ++i) {
        // Row i holds the bits of i's inverse, exp of minus log i; row 0 stays all zero.
        const uint16_t inverse = t.exp[(kModulus - t.log[static_cast<size_t>(i)]) % kModulus];
        for (int j = 0; j < 16; ++j)
            inverseBits_[static_cast<size_t>(i)].lane[j] = static_cast<uint16_t>(inverse >> j & 1);
    }
    walsh_field(inverseBits_.get());
    // For m below 16, the shift by 15 - m and the factor 2^m added by the two walsh_field calls in
    // transformPass bring the lowest bit of each convolution lane to bit 15, where transformPass
    // reads it.
    for (int i = 0; i < size_; ++i) {
        for (uint16_t &lane : inverseBits_[static_cast<size_t>(i)].lane)
            lane = m_ < 16 ? static_cast<uint16_t>(lane << (15 - m_)) : static_cast<uint16_t>(lane >> 1);
    }
}

ReedSolomon16::~ReedSolomon16() = default;

void ReedSolomon16::walsh_mod(uint16_t *v) const
{
    // Butterflies join entries h apart, with h doubling from 1: for size 4 the pairs are (0,1) and
    // (2,3), then (0,2) and (1,3). Applying it twice multiplies each entry by size modulo 65535.
    for (int h = 1; h < size_; h *= 2) {
        for (int block = 0; block < size_; block += 2 * h) {
            for (int i = block; i < block + h; ++i) {
                const uint16_t a = v[i], b = v[i + h];
                v[i] = addMod(a, b);
                v[i + h] = subMod(a, b);
            }
        }
    }
}

void ReedSolomon16::walsh_field(Row *rows) const
{
    for (int h = 1; h < size_; h *= 2) {
        for (int block = 0; block < size_; block += 2 * h) {
            for (int i = block; i < block + h; ++i) {
                Row &a = rows[i];
                Row &b = rows[i + h];
                for (int lane = 0; lane < 16; ++lane) {
                    const uint16_t x = a.lane[lane], y = b.lane[lane];
                    // Wrapping modulo 2^16 keeps every bit up to bit 15 exact, and the final read
                    // depends on nothing above that.
                    a.lane[lane] = static_cast<uint16_t>(x + y);
                    b.lane[lane] = static_cast<uint16_t>(x - y);
                }
            }
        }
    }
}

void ReedSolomon16::field_product_16(Row *rows) const
{
    for (int i = 0; i < size_; ++i) {
        Row power = rows[i];  // x^b times the work row
        Row sum{};
        const Row &bits = inverseBits_[static_cast<size_t>(i)];
        // sum collects factor_b times the row times x^b for b = 0..15. This is the product of the
        // work row with the polynomial whose x^b coefficient is lane b of the inverse-bits row.
        for (int b = 0; b < 16; ++b) {
            const uint16_t factor = bits.lane[b];
            // Lanes wrap modulo 2^16: the product is taken unsigned, as two
            // 16-bit values promoted to int can overflow it.
            for (int lane = 0; lane < 16; ++lane)
                sum.lane[lane] =
                    static_cast<uint16_t>(sum.lane[lane] + static_cast<uint32_t>(factor) * power.lane[lane]);
            // Multiplied by x: every lane moves up one, and what leaves the
            // top comes back through the reduction taps.
            const uint16_t top = power.lane[15];
            for (int lane = 15; lane > 0; --lane)
                power.lane[lane] = power.lane[lane - 1];
            power.lane[0] = 0;
            for (int tap : kTaps)
                power.lane[tap] = static_cast<uint16_t>(power.lane[tap] + top);
        }
        rows[i] = sum;
    }
}

void ReedSolomon16::compute_product()
{
    // The result is product_[x] = the sum, over flagged j, of log(x XOR j) modulo 65535, that is,
    // the log of the product of x's distances to the flagged positions other than x. For example,
    // flags at 0 and 1 give product_[2] = log 2 + log 3.
    std::copy(flags_.begin(), flags_.end(), product_.begin());
    walsh_mod(product_.data());
    for (int i = 0; i < size_; ++i) {
        const size_t at = static_cast<size_t>(i);
        product_[at] = static_cast<uint16_t>(static_cast<uint32_t>(product_[at]) * logWalsh_[at] % kModulus);
    }
    walsh_mod(product_.data());
}

void ReedSolomon16::encode_init()
{
    std::fill(flags_.begin(), flags_.end(), 0);
    // Flagging positions 0..k-1 makes encoderProduct_[i] the log of the product of (i + j) over
    // data positions j other than i.
    std::fill(flags_.begin(), flags_.begin() + k_, 1);
    compute_product();
    encoderProduct_ = product_;

    // The table way's coefficients: parity x is the sum over the data
    // shares i of data_i * prod_{j != i} (x + j) / (i + j).
    encodeCoefficients_.clear();
    // There is one coefficient for each pair of parity share and data share: k = 4, n = 6 gives 8.
    // An empty list sends fast_encode to the transform way.
    const size_t count = static_cast<size_t>(k_) * static_cast<size_t>(n_ - k_);
    if (!useTables(count))
        return;
    const Tables &t = tables();
    encodeCoefficients_.resize(count);
    for (int x = k_; x < n_; ++x) {
        for (int i = 0; i < k_; ++i) {
            uint16_t logSum = 0;
            for (int j = 0; j < k_; ++j) {
                if (j == i)
                    continue;
                // Positions are field elements, so x ^ j is x + j. Neither it nor i ^ j is 0,
                // because x is at least k and j differs from i.
                logSum = addMod(logSum, t.log[static_cast<size_t>(x ^ j)]);
                logSum = subMod(logSum, t.log[static_cast<size_t>(i ^ j)]);
            }
            encodeCoefficients_[static_cast<size_t>(x - k_) * static_cast<size_t>(k_) + static_cast<size_t>(i)] =
                t.exp[logSum];
        }
    }
}

bool ReedSolomon16::useTables(size_t coefficients) const
{
    // Automatic takes the tables for at most 4096 coefficients and at most a quarter of size * m *
    // 16. For k = 4, n = 6 the count is 8 against 8 * 3 * 16 / 4 = 96, so tables are used; for k =
    // 200, n = 255 the count is 11000, so the transform is used.
    switch (way_) {
    case Way::Tables:
        return true;
    case Way::Transform:
        return false;
    case Way::Automatic:
        break;
    }
    // A coefficient pass costs about one table look-up pair per symbol; the
    // transform costs some 16 * size * log2(size) lane operations per symbol
    // whatever k is.
    return coefficients <= 4096 && coefficients * 4 <= static_cast<size_t>(size_) * static_cast<size_t>(m_) * 16;
}

namespace {

// The tables of one coefficient c: for each nibble q of a symbol, c times
// (v << 4q) for v = 0..15, split into low bytes and high bytes (the shuffle
// instructions look up bytes), and whole 16-bit products for the plain loop.
struct CoefficientTables {
    alignas(32) unsigned char low[4][16];
    alignas(32) unsigned char high[4][16];
    uint16_t byLowByte[256];
    uint16_t byHighByte[256];

    // Multiplying by c distributes over XOR, so c times a symbol is the XOR of c times each of its
    // nibbles in place, or of c times its low byte and c times its high byte shifted up.
    explicit CoefficientTables(uint16_t c)
    {
        for (int q = 0; q < 4; ++q) {
            for (uint16_t v = 0; v < 16; ++v) {
                const uint16_t product = ReedSolomon16::multiply(c, static_cast<uint16_t>(v << (4 * q)));
                low[q][v] = static_cast<unsigned char>(product);
                high[q][v] = static_cast<unsigned char>(product >> 8);
            }
        }
        for (uint32_t b = 0; b < 256; ++b) {
            byLowByte[b] = ReedSolomon16::multiply(c, static_cast<uint16_t>(b));
            byHighByte[b] = ReedSolomon16::multiply(c, static_cast<uint16_t>(b << 8));
        }
    }
};

// out (+)= c * in over `symbols` symbols, plainly.
void multiplyPlain(const CoefficientTables &t, const unsigned char *in, unsigned char *out, size_t symbols,
                   bool accumulate)
{
    for (size_t s = 0; s < symbols; ++s) {
        // XORing the products for the low and high bytes gives c times the whole symbol; with
        // accumulate, the symbol already at out is XORed in as well.
        uint16_t v = static_cast<uint16_t>(t.byLowByte[in[2 * s]] ^ t.byHighByte[in[2 * s + 1]]);
        if (accumulate)
            v = static_cast<uint16_t>(v ^ (out[2 * s] | out[2 * s + 1] << 8));
        putSymbol(out, s, v);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define XTARVO_RS_AVX2 1
// 32 symbols (64 bytes) a step: the low and high bytes of the symbols are
// gathered apart, each nibble looks up its share of the product's low and
// high bytes, and the bytes are woven back together.
__attribute__((target("avx2"))) size_t multiplyAvx2(const CoefficientTables &t, const unsigned char *in,
                                                    unsigned char *out, size_t symbols, bool accumulate)
{
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    // Within each 128-bit half, split puts the low bytes of that half's eight symbols first and
    // their high bytes after them.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                           14, 1, 3, 5, 7, 9, 11, 13, 15);
    __m256i low[4], high[4];
    for (int q = 0; q < 4; ++q) {
        low[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t.low[q])));
        high[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t.high[q])));
    }
    size_t s = 0;
    for (; s + 32 <= symbols; s += 32) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * s)), split);
        const __m256i b =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * s + 32)), split);
        // Across the two loads, lo gathers the low bytes of all 32 symbols and hi the high bytes,
        // with each 128-bit half holding two groups of eight.
        const __m256i lo = _mm256_unpacklo_epi64(a, b);
        const __m256i hi = _mm256_unpackhi_epi64(a, b);
        // d0 and d1 are the low and high nibbles of the low byte, d2 and d3 those of the high
        // byte; the mask drops the bits that the 16-bit shift carries in from the neighbouring
        // byte.
        const __m256i d0 = _mm256_and_si256(lo, nibble);
        const __m256i d1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), nibble);
        const __m256i d2 = _mm256_and_si256(hi, nibble);
        const __m256i d3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), nibble);
        const __m256i rl =
            _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(low[0], d0), _mm256_shuffle_epi8(low[1], d1)),
                             _mm256_xor_si256(_mm256_shuffle_epi8(low[2], d2), _mm256_shuffle_epi8(low[3], d3)));
        const __m256i rh =
            _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(high[0], d0), _mm256_shuffle_epi8(high[1], d1)),
                             _mm256_xor_si256(_mm256_shuffle_epi8(high[2], d2), _mm256_shuffle_epi8(high[3], d3)));
        // The byte interleave works per 128-bit half, which puts symbols 0..15 in first and 16..31
        // in second, the same order as in.
        __m256i first = _mm256_unpacklo_epi8(rl, rh);
        __m256i second = _mm256_unpackhi_epi8(rl, rh);
        __m256i *to = reinterpret_cast<__m256i *>(out + 2 * s);
        if (accumulate) {
            first = _mm256_xor_si256(first, _mm256_loadu_si256(to));
            second = _mm256_xor_si256(second, _mm256_loadu_si256(to + 1));
        }
        _mm256_storeu_si256(to, first);
        _mm256_storeu_si256(to + 1, second);
    }
    // The count is a multiple of 32, and the rest goes to the plain loop: of 100 symbols, 96 are
    // done here and 4 there.
    return s;
}

bool haveAvx2()
{
    // Asked once per process.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

void multiplyRegion(const CoefficientTables &t, const unsigned char *in, unsigned char *out, size_t symbols,
                    bool accumulate)
{
    size_t done = 0;
#ifdef XTARVO_RS_AVX2
    if (haveAvx2())
        done = multiplyAvx2(t, in, out, symbols, accumulate);
#endif
    // When AVX2 is absent, done stays 0 and the plain loop does every symbol.
    multiplyPlain(t, in + 2 * done, out + 2 * done, symbols - done, accumulate);
}

}  // namespace

void ReedSolomon16::combine(const std::vector<uint16_t> &coefficients, const unsigned char *const *shares,
                            unsigned char *out) const
{
    // The tables are built once per coefficient and reused for every block.
    std::vector<std::unique_ptr<CoefficientTables>> tables;
    tables.reserve(coefficients.size());
    for (uint16_t c : coefficients)
        tables.push_back(std::make_unique<CoefficientTables>(c));
    for (unsigned long start = 0; start < symbols_; start += kBlockSymbols) {
        const size_t length = std::min(symbols_, start + kBlockSymbols) - start;
        // The first nonzero coefficient of a block writes out and later ones XOR into it, so out
        // needs no clearing beforehand.
        bool written = false;
        for (size_t j = 0; j < coefficients.size(); ++j) {
            if (coefficients[j] == 0)
                continue;
            multiplyRegion(*tables[j], shares[j] + 2 * start, out + 2 * start, length, written);
            written = true;
        }
        // When every coefficient is zero, the block is zero.
        if (!written)
            std::memset(out + 2 * start, 0, 2 * length);
    }
}

void ReedSolomon16::transformPass(const std::vector<int> &inputs, const std::vector<uint16_t> &weights,
                                  const unsigned char *const *shares, const std::vector<int> &outputs,
                                  const std::vector<uint16_t> &outWeights, unsigned char *const *outShares)
{
    const Tables &t = tables();
    Row *work = work_.get();
    // For each symbol, each input d_j is divided by its weight, the transforms sum c_j / (x + p_j)
    // over the inputs into each row x, and each output is multiplied by its weight. With the
    // weights from compute_product, this is the Lagrange interpolation of the data polynomial at
    // x.
    for (unsigned long s = 0; s < symbols_; ++s) {
        for (size_t j = 0; j < inputs.size(); ++j) {
            const uint16_t d = symbolAt(shares[j], s);
            // Zero has no logarithm and stays zero; otherwise the index log d + 65535 - w lies in
            // 0..131070.
            const uint16_t c = d == 0 ? 0 : t.exp[static_cast<uint32_t>(t.log[d]) + kModulus - weights[j]];
            Row &row = work[inputs[j]];
            for (int lane = 0; lane < 16; ++lane)
                row.lane[lane] = static_cast<uint16_t>(c >> lane);
        }
        walsh_field(work);
        field_product_16(work);
        walsh_field(work);
        for (size_t o = 0; o < outputs.size(); ++o) {
            const Row &row = work[outputs[o]];
            uint32_t v = 0;
            for (int lane = 0; lane < 16; ++lane)
                v |= static_cast<uint32_t>(row.lane[lane] >> 15 & 1) << lane;
            // A v of 0 stays 0; otherwise log v plus the output weight is at most 131070.
            putSymbol(outShares[o], s, v == 0 ? 0 : t.exp[static_cast<uint32_t>(t.log[v]) + outWeights[o]]);
        }
    }
}

void ReedSolomon16::fast_encode(const unsigned char *data, unsigned char *parity)
{
    const size_t shareBytes = 2 * symbols_;
    std::vector<const unsigned char *> inputs(static_cast<size_t>(k_));
    for (int i = 0; i < k_; ++i)
        inputs[static_cast<size_t>(i)] = data + static_cast<size_t>(i) * shareBytes;
    // With no parity shares there is nothing to write.
    if (n_ == k_)
        return;
    // encode_init fills the coefficients only when it chooses the table way, so whether they are
    // present picks the way.
    if (!encodeCoefficients_.empty()) {
        std::vector<uint16_t> row(static_cast<size_t>(k_));
        for (int x = k_; x < n_; ++x) {
            std::copy_n(encodeCoefficients_.begin() + static_cast<ptrdiff_t>((x - k_) * k_), k_, row.begin());
            combine(row, inputs.data(), parity + static_cast<size_t>(x - k_) * shareBytes);
        }
        return;
    }
    // Data positions are the inputs, with the saved encoding weights; parity positions k..n-1 are
    // the outputs.
    std::vector<int> rows(static_cast<size_t>(k_)), outputs;
    std::vector<uint16_t> weights(static_cast<size_t>(k_)), outWeights;
    std::vector<unsigned char *> outShares;
    for (int i = 0; i < k_; ++i) {
        rows[static_cast<size_t>(i)] = i;
        weights[static_cast<size_t>(i)] = encoderProduct_[static_cast<size_t>(i)];
    }
    for (int x = k_; x < n_; ++x) {
        outputs.push_back(x);
        outWeights.push_back(encoderProduct_[static_cast<size_t>(x)]);
        outShares.push_back(parity + static_cast<size_t>(x - k_) * shareBytes);
    }
    transformPass(rows, weights, inputs.data(), outputs, outWeights, outShares.data());
}

void ReedSolomon16::fast_decode(const int *positions, const unsigned char *input, unsigned char *output)
{
    const size_t shareBytes = 2 * symbols_;
    std::vector<bool> present(static_cast<size_t>(size_), false);
    std::vector<int> rows(static_cast<size_t>(k_));
    std::vector<const unsigned char *> shares(static_cast<size_t>(k_));
    for (int j = 0; j < k_; ++j) {
        const int p = positions[j];
        // Positions are checked while copying, so a bad position throws after earlier data shares
        // are already in output.
        if (p < 0 || p >= n_ || present[static_cast<size_t>(p)])
            throw std::invalid_argument("Invalid share positions");
        present[static_cast<size_t>(p)] = true;
        rows[static_cast<size_t>(j)] = p;
        shares[static_cast<size_t>(j)] = input + static_cast<size_t>(j) * shareBytes;
        // A received data share is already its own output.
        if (p < k_)
            std::memcpy(output + static_cast<size_t>(p) * shareBytes, shares[static_cast<size_t>(j)], shareBytes);
    }
    std::vector<int> missing;
    for (int x = 0; x < k_; ++x)
        if (!present[static_cast<size_t>(x)])
            missing.push_back(x);
    // Every data share was received, so there is nothing to interpolate.
    if (missing.empty())
        return;

    // There is one coefficient per missing data share and input: k = 10 with 2 missing gives 20.
    if (useTables(missing.size() * static_cast<size_t>(k_))) {
        // Data share x is the sum over the inputs j of
        // input_j * prod_{l != j} (x + p_l) / (p_j + p_l).
        const Tables &t = tables();
        std::vector<uint16_t> coefficients(static_cast<size_t>(k_));
        for (int x : missing) {
            for (int j = 0; j < k_; ++j) {
                uint16_t logSum = 0;
                for (int l = 0; l < k_; ++l) {
                    if (l == j)
                        continue;
                    // x is missing, so it is none of the positions and x ^ positions[l] is
                    // nonzero.
                    logSum = addMod(logSum, t.log[static_cast<size_t>(x ^ positions[l])]);
                    logSum = subMod(logSum, t.log[static_cast<size_t>(positions[j] ^ positions[l])]);
                }
                coefficients[static_cast<size_t>(j)] = t.exp[logSum];
            }
            combine(coefficients, shares.data(), output + static_cast<size_t>(x) * shareBytes);
        }
        return;
    }

    // Flagging the received positions makes compute_product give each input's weight, the log of
    // its distances to the other inputs, and each missing position's output weight.
    std::fill(flags_.begin(), flags_.end(), 0);
    for (int j = 0; j < k_; ++j)
        flags_[static_cast<size_t>(positions[j])] = 1;
    compute_product();
    std::vector<uint16_t> weights(static_cast<size_t>(k_)), outWeights;
    std::vector<unsigned char *> outShares;
    for (int j = 0; j < k_; ++j)
        weights[static_cast<size_t>(j)] = product_[static_cast<size_t>(positions[j])];
    for (int x : missing) {
        outWeights.push_back(product_[static_cast<size_t>(x)]);
        outShares.push_back(output + static_cast<size_t>(x) * shareBytes);
    }
    transformPass(rows, weights, shares.data(), missing, outWeights, outShares.data());
}

}  // namespace xtarvo
