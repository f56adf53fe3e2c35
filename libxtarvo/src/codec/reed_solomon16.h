// A systematic Reed-Solomon erasure code over GF(2^16).
//
// The field's elements are 16-bit integers in polynomial basis, reduced by
// x^16 + x^12 + x^3 + x + 1. A share (packet) of packetSize bytes holds
// packetSize / 2 symbols, each two bytes read little-endian. Share position
// p is the field element p: positions 0..k-1 hold the data shares unchanged
// and position x >= k holds P(x), where P is the polynomial of degree below
// k through the data shares, symbol by symbol. Any k distinct positions give
// the data shares back by interpolating the same polynomial.
//
// Two ways compute the same bytes. The transform way evaluates and
// interpolates with Walsh-Hadamard transforms over rows of 16 lanes: its
// cost per symbol depends on n only, which suits long codes. The table way
// multiplies whole shares by the interpolation coefficients with per-
// coefficient tables: for the short codes storage uses it is far faster.
// The object picks the table way while the coefficient count stays small.
#ifndef XTARVO_REED_SOLOMON16_H
#define XTARVO_REED_SOLOMON16_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace xtarvo {

class ReedSolomon16 {
public:
    static constexpr int n_field = 16;
    static constexpr int N_field = 65536;

    // One row of the transform's matrices: a field element as 16 integer
    // lanes, lane j standing for the coefficient of x^j (only its value
    // modulo 2 counts in the end).
    struct alignas(32) Row {
        uint16_t lane[16];
    };

    enum class Way { Automatic, Transform, Tables };

    // Refuses an odd packetSize ("Packet size is not multiplicative of
    // symbol size"), and n above 65536 or k outside 1..n ("Invalid field
    // parameters") with std::invalid_argument.
    ReedSolomon16(int k, int n, unsigned long packetSize);
    ~ReedSolomon16();
    ReedSolomon16(const ReedSolomon16 &) = delete;
    ReedSolomon16 &operator=(const ReedSolomon16 &) = delete;

    // Flags the data positions and keeps their erasure product for encoding.
    void encode_init();
    // The erasure product of the current flags into product().
    void compute_product();
    // k shares laid one after another at data in, n - k parity shares one
    // after another at parity out. encode_init must have run.
    void fast_encode(const unsigned char *data, unsigned char *parity);
    // input holds k shares one after another, the j-th from share position
    // positions[j] (k distinct positions below n); the k data shares go one
    // after another to output.
    void fast_decode(const int *positions, const unsigned char *input, unsigned char *output);

    // The steps of the transform way.
    // Walsh-Hadamard transform of size() entries modulo 65535.
    void walsh_mod(uint16_t *v) const;
    // Walsh-Hadamard transform of size() rows, lane by lane, with 16-bit
    // wrap-around arithmetic.
    void walsh_field(Row *rows) const;
    // Each work row replaced by its product with the inverse-bits row of
    // the same index (the reduction taps applied as the row is multiplied
    // by x).
    void field_product_16(Row *rows) const;

    // Which way encoding and decoding take; Automatic unless a test forces one.
    void setWay(Way way) { way_ = way; }

    int k() const { return k_; }
    int n() const { return n_; }
    int size() const { return size_; }
    unsigned long symbols() const { return symbols_; }
    const std::vector<uint16_t> &product() const { return product_; }
    std::vector<uint16_t> &flags() { return flags_; }

    // Field arithmetic, for the tests' reference and the stages.
    static uint16_t multiply(uint16_t a, uint16_t b);

private:
    struct Tables;
    static const Tables &tables();

    bool useTables(size_t coefficients) const;
    void transformPass(const std::vector<int> &inputs, const std::vector<uint16_t> &weights,
                       const unsigned char *const *shares, const std::vector<int> &outputs,
                       const std::vector<uint16_t> &outWeights, unsigned char *const *outShares);
    // out = sum over j of coefficient[j] * share[j], symbol by symbol.
    void combine(const std::vector<uint16_t> &coefficients, const unsigned char *const *shares,
                 unsigned char *out) const;

    int k_, n_;
    unsigned long symbols_;
    int size_, m_;
    std::vector<uint16_t> product_, encoderProduct_, logWalsh_, flags_;
    std::unique_ptr<Row[]> work_, inverseBits_;
    // Encoding coefficients of the table way: row x - k, column i.
    std::vector<uint16_t> encodeCoefficients_;
    Way way_ = Way::Automatic;
};

}  // namespace xtarvo

#endif
