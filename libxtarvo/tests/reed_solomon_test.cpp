// The erasure code against a plain reference: field products by shift and
// reduce, inverses by exponentiation, and Lagrange interpolation through the
// data shares, evaluated at each parity position.
#include "codec/reed_solomon16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using xtarvo::ReedSolomon16;

namespace {

using Bytes = std::vector<unsigned char>;
using Way = ReedSolomon16::Way;

// Carry-less product reduced by x^16 + x^12 + x^3 + x + 1.
uint16_t refMul(uint16_t a, uint16_t b)
{
    uint32_t product = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (b >> bit & 1)
            product ^= static_cast<uint32_t>(a) << bit;
    for (int bit = 31; bit >= 16; --bit)
        if (product >> bit & 1)
            product ^= 0x1100Bu << (bit - 16);
    return static_cast<uint16_t>(product);
}

uint16_t refInverse(uint16_t a)
{
    // a^(2^16 - 2)
    uint16_t result = 1, base = a;
    for (uint32_t e = 65534; e; e >>= 1) {
        if (e & 1)
            result = refMul(result, base);
        base = refMul(base, base);
    }
    return result;
}

uint16_t symbol(const Bytes &shares, size_t share, size_t packet, size_t s)
{
    const size_t at = share * packet + 2 * s;
    return static_cast<uint16_t>(shares[at] | shares[at + 1] << 8);
}

// The value at x of the polynomial through (positions[j], values[j]).
uint16_t lagrange(const std::vector<int> &positions, const std::vector<uint16_t> &values, int x)
{
    uint16_t sum = 0;
    for (size_t j = 0; j < positions.size(); ++j) {
        uint16_t term = values[j];
        for (size_t l = 0; l < positions.size(); ++l) {
            if (l == j)
                continue;
            term = refMul(term, static_cast<uint16_t>(x ^ positions[l]));
            term = refMul(term, refInverse(static_cast<uint16_t>(positions[j] ^ positions[l])));
        }
        sum ^= term;
    }
    return sum;
}

// The parity shares of the reference, laid one after another.
Bytes referenceParity(int k, int n, size_t packet, const Bytes &data)
{
    Bytes parity(static_cast<size_t>(n - k) * packet);
    std::vector<int> positions(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i)
        positions[static_cast<size_t>(i)] = i;
    std::vector<uint16_t> values(static_cast<size_t>(k));
    for (size_t s = 0; s < packet / 2; ++s) {
        for (int i = 0; i < k; ++i)
            values[static_cast<size_t>(i)] = symbol(data, static_cast<size_t>(i), packet, s);
        for (int x = k; x < n; ++x) {
            const uint16_t v = lagrange(positions, values, x);
            const size_t at = static_cast<size_t>(x - k) * packet + 2 * s;
            parity[at] = static_cast<unsigned char>(v);
            parity[at + 1] = static_cast<unsigned char>(v >> 8);
        }
    }
    return parity;
}

Bytes randomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(count);
    for (unsigned char &b : out)
        b = static_cast<unsigned char>(random());
    return out;
}

// The shares at the given positions, one after another.
Bytes pick(const Bytes &data, const Bytes &parity, int k, size_t packet, const std::vector<int> &positions)
{
    Bytes input;
    for (int p : positions) {
        const Bytes &from = p < k ? data : parity;
        const size_t share = static_cast<size_t>(p < k ? p : p - k);
        input.insert(input.end(), from.begin() + static_cast<ptrdiff_t>(share * packet),
                     from.begin() + static_cast<ptrdiff_t>((share + 1) * packet));
    }
    return input;
}

struct Shape {
    int k, n;
    size_t packet;
};

std::string name(const Shape &s, Way way)
{
    return std::to_string(s.k) + "-of-" + std::to_string(s.n) + " packet " + std::to_string(s.packet) +
        (way == Way::Tables ? " tables" : " transform");
}

}  // namespace

TEST(ReedSolomon16, ParityEqualsLagrangeAndAnyKSharesGiveTheDataBack)
{
    // Short and long codes, both ways of computing, several symbols per
    // share so that rows left over from one symbol meet the next.
    const Shape shapes[] = {{2, 4, 64},  {4, 6, 34},  {10, 14, 18}, {1, 3, 10}, {3, 3, 8},
                            {5, 16, 12}, {7, 100, 6}, {3, 7, 4102}, {3, 257, 4}};
    for (const Shape &shape : shapes) {
        for (Way way : {Way::Tables, Way::Transform}) {
            SCOPED_TRACE(name(shape, way));
            ReedSolomon16 code(shape.k, shape.n, shape.packet);
            code.setWay(way);
            code.encode_init();
            const Bytes data = randomBytes(static_cast<size_t>(shape.k) * shape.packet,
                                           static_cast<uint32_t>(shape.k * 1000 + shape.n));
            Bytes parity(static_cast<size_t>(shape.n - shape.k) * shape.packet);
            code.fast_encode(data.data(), parity.data());
            ASSERT_EQ(parity, referenceParity(shape.k, shape.n, shape.packet, data));

            // The k highest positions (all parity when n >= 2k), the lowest,
            // and a random choice in a random order.
            std::vector<int> highest, lowest, mixed;
            for (int p = shape.n - shape.k; p < shape.n; ++p)
                highest.push_back(p);
            for (int p = 0; p < shape.k; ++p)
                lowest.push_back(p);
            std::vector<int> all;
            for (int p = 0; p < shape.n; ++p)
                all.push_back(p);
            std::mt19937 random(static_cast<uint32_t>(shape.n));
            std::shuffle(all.begin(), all.end(), random);
            mixed.assign(all.begin(), all.begin() + shape.k);
            for (const auto &positions : {highest, lowest, mixed}) {
                const Bytes input = pick(data, parity, shape.k, shape.packet, positions);
                Bytes output(data.size(), 0xEE);
                code.fast_decode(positions.data(), input.data(), output.data());
                EXPECT_EQ(output, data);
            }
        }
    }
}

TEST(ReedSolomon16, KOfOneRepeatsTheDataAndZerosGiveZeroParity)
{
    ReedSolomon16 one(1, 5, 16);
    one.encode_init();
    const Bytes data = randomBytes(16, 7);
    Bytes parity(4 * 16);
    one.fast_encode(data.data(), parity.data());
    for (int share = 0; share < 4; ++share)
        EXPECT_EQ(Bytes(parity.begin() + share * 16, parity.begin() + (share + 1) * 16), data) << share;

    for (Way way : {Way::Tables, Way::Transform}) {
        ReedSolomon16 code(4, 9, 32);
        code.setWay(way);
        code.encode_init();
        // A non-zero stripe first, so that a zero stripe after it shows
        // whether anything of the first is left over.
        Bytes first = randomBytes(4 * 32, 9), zeros(4 * 32, 0);
        Bytes out(5 * 32, 0x55);
        code.fast_encode(first.data(), out.data());
        code.fast_encode(zeros.data(), out.data());
        EXPECT_EQ(out, Bytes(5 * 32, 0));
    }
}

TEST(ReedSolomon16, ALongCodeOfTheWholeFieldSizeEncodesAndDecodes)
{
    // n = 33000 takes the field's full size (65536 rows), where the
    // inverse-bits matrix is shifted the other way.
    ReedSolomon16 code(2, 33000, 4);
    EXPECT_EQ(code.size(), 65536);
    code.setWay(Way::Transform);
    code.encode_init();
    const Bytes data = randomBytes(2 * 4, 33);
    Bytes parity(32998 * 4);
    code.fast_encode(data.data(), parity.data());
    const Bytes expected = referenceParity(2, 33000, 4, data);
    EXPECT_EQ(parity, expected);
    const std::vector<int> positions{32999, 20000};
    const Bytes input = pick(data, parity, 2, 4, positions);
    Bytes output(data.size());
    code.fast_decode(positions.data(), input.data(), output.data());
    EXPECT_EQ(output, data);
}

TEST(ReedSolomon16, TheErasureProductIsTheLogOfTheProductOfTheOtherFlaggedPositions)
{
    ReedSolomon16 code(3, 12, 2);
    std::fill(code.flags().begin(), code.flags().end(), 0);
    for (int p : {0, 5, 9, 11})
        code.flags()[static_cast<size_t>(p)] = 1;
    code.compute_product();
    for (int x = 0; x < code.size(); ++x) {
        uint16_t expected = 1;
        for (int y : {0, 5, 9, 11})
            if (y != x)
                expected = refMul(expected, static_cast<uint16_t>(x ^ y));
        const uint16_t logarithm = code.product()[static_cast<size_t>(x)];
        // exp of the logarithm modulo 65535 (65535 stands for 0, so for 1).
        uint16_t value = 1;
        for (uint32_t i = 0; i < logarithm % 65535u; ++i)
            value = refMul(value, 2);
        EXPECT_EQ(value, expected) << x;
    }
}

TEST(ReedSolomon16, ImpossibleParametersAreRefused)
{
    struct Case {
        int k, n;
        unsigned long packet;
        const char *message;
    };
    const Case cases[] = {
        {2, 4, 7, "Packet size is not multiplicative of symbol size"},
        {2, 65537, 8, "Invalid field parameters"},
        {0, 4, 8, "Invalid field parameters"},
        {5, 4, 8, "Invalid field parameters"},
    };
    for (const Case &c : cases) {
        try {
            ReedSolomon16 code(c.k, c.n, c.packet);
            ADD_FAILURE() << c.k << " " << c.n << " " << c.packet << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    ReedSolomon16 code(2, 4, 8);
    code.encode_init();
    Bytes input(16), output(16);
    const int repeated[] = {3, 3};
    EXPECT_THROW(code.fast_decode(repeated, input.data(), output.data()), std::invalid_argument);
    const int outside[] = {1, 4};
    EXPECT_THROW(code.fast_decode(outside, input.data(), output.data()), std::invalid_argument);
}

TEST(ReedSolomon16, FieldProductsMatchTheReference)
{
    std::mt19937 random(5);
    for (int i = 0; i < 2000; ++i) {
        const uint16_t a = static_cast<uint16_t>(random()), b = static_cast<uint16_t>(random());
        ASSERT_EQ(ReedSolomon16::multiply(a, b), refMul(a, b)) << a << " " << b;
    }
    EXPECT_EQ(ReedSolomon16::multiply(1, 1), 1);
    EXPECT_EQ(ReedSolomon16::multiply(0, 77), 0);
}

TEST(ReedSolomon16, RowProductsWrapEveryLaneModulo65536)
{
    // The row product is linear over the integers modulo 2^16, lane by lane:
    // a row of full-width lanes must give the sum of its lanes times the
    // products of the unit rows, wrapped as unsigned 16-bit values. The unit
    // rows' products only ever multiply by small numbers, so they are exact
    // whatever the arithmetic; the full-width rows multiply values whose
    // product does not fit an int.
    using Row = ReedSolomon16::Row;
    for (const auto &[k, n] : {std::pair{3, 257}, std::pair{5, 1000}}) {
        SCOPED_TRACE(std::to_string(k) + "-of-" + std::to_string(n));
        ReedSolomon16 code(k, n, 4);
        const size_t rows = static_cast<size_t>(code.size());
        std::vector<std::vector<Row>> unit(16, std::vector<Row>(rows, Row{}));
        for (size_t j = 0; j < 16; ++j) {
            for (Row &row : unit[j])
                row.lane[j] = 1;
            code.field_product_16(unit[j].data());
        }

        std::mt19937 random(static_cast<uint32_t>(n));
        std::vector<Row> work(rows);
        for (Row &row : work)
            for (uint16_t &lane : row.lane)
                lane = static_cast<uint16_t>(random() % 4 == 0 ? 0xFFFF - random() % 16 : random());
        const std::vector<Row> input = work;
        code.field_product_16(work.data());

        // The fixture must reach products beyond an int, or it shows nothing.
        uint64_t largest = 0;
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < 16; ++j)
                for (int lane = 0; lane < 16; ++lane)
                    largest = std::max<uint64_t>(largest, uint64_t{unit[j][i].lane[lane]} * input[i].lane[j]);
        ASSERT_GT(largest, uint64_t{INT32_MAX});

        for (size_t i = 0; i < rows; ++i) {
            for (int lane = 0; lane < 16; ++lane) {
                uint64_t expected = 0;
                for (size_t j = 0; j < 16; ++j)
                    expected += uint64_t{input[i].lane[j]} * unit[j][i].lane[lane];
                ASSERT_EQ(work[i].lane[lane], static_cast<uint16_t>(expected)) << "row " << i << " lane " << lane;
            }
        }
    }
}
