// Addresses as text by hand against the C library's inet_ntoa; then
// ms_text against snprintf("%.3f") itself, over millions of values: the
// ties (odd multiples of 1/16, the only doubles exactly halfway between two
// thousandths), the doubles on either side of every x.xxx5 below 1000,
// random ones in the range of probe times and over every bit pattern, and
// the edges (zeros, subnormals, 2^53 where snprintf takes over, infinities);
// and hop numbers against "%d", the edges of 32 bits and random ones.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/address.h"
#include "common/number_text.h"

namespace {

// Counts the values that differ, showing the first few.
struct comparison {
  long compared = 0;
  long differing = 0;

  void check(double value) {
    char expected[ms_text_size + 8];
    char got[ms_text_size + 8];
    memset(got, 'x', sizeof got);
    const int expected_length = snprintf(expected, sizeof expected, "%.3f", value);
    const size_t length = ms_text(value, got);
    ++compared;
    if (static_cast<int>(length) == expected_length && strcmp(got, expected) == 0) return;
    if (++differing <= 5) {
      uint64_t bits;
      memcpy(&bits, &value, sizeof bits);
      ADD_FAILURE() << "bits 0x" << std::hex << bits << ": printf \"" << expected << "\" ("
                    << std::dec << expected_length << "), ms_text \""
                    << std::string(got, strnlen(got, sizeof got)) << "\" (" << length << ")";
    }
  }

  void check_around(double value) {
    check(value);
    check(nextafter(value, 0.0));
    check(nextafter(value, INFINITY));
  }
};

TEST(ms_text, ties_round_to_the_even_thousandth_as_printf_does) {
  comparison c;
  for (int k = 0; k < 1600000; ++k) c.check(k / 16.0); // every tie below 100000
  for (int k = 1; k < 200000; k += 2) c.check(k / 16.0 + 1e9);
  EXPECT_EQ(c.differing, 0) << "of " << c.compared;
}

TEST(ms_text, doubles_beside_every_halfway_text_below_1000) {
  comparison c;
  for (int k = 0; k < 1000000; ++k) c.check_around((2 * k + 1) / 2000.0);
  EXPECT_EQ(c.differing, 0) << "of " << c.compared;
}

TEST(ms_text, random_values_in_the_range_of_probe_times_and_any_bits) {
  comparison c;
  std::mt19937_64 random(20);
  std::uniform_real_distribution<double> probe_times(0.0, 1e7);
  for (int i = 0; i < 1500000; ++i) c.check(probe_times(random));
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = random();
    double value;
    memcpy(&value, &bits, sizeof value);
    c.check(value);
  }
  // Exponents spread evenly, from subnormals to far past 2^53.
  for (int i = 0; i < 500000; ++i) {
    const int exponent = static_cast<int>(random() % 1200) - 1100;
    c.check(ldexp(static_cast<double>(random() >> 11), exponent - 53));
  }
  EXPECT_EQ(c.differing, 0) << "of " << c.compared;
}

TEST(ms_text, edges_zeros_subnormals_large_values_and_non_finite_ones) {
  comparison c;
  const double edges[] = {0.0,     -0.0,       DBL_TRUE_MIN, DBL_MIN,  -DBL_TRUE_MIN, 0.0005,
                          -0.0005, -0.0015,    0.0004999,    1.0,      4294967296.0,  4294967297.0,
                          1e15,    9.0071e15,  DBL_MAX,      -DBL_MAX, INFINITY,      -INFINITY,
                          NAN,     -NAN,       1e300,        123.4565, 999.9995,      0.9995};
  for (double value : edges) c.check_around(value);
  for (int power = -1074; power <= 1023; ++power) c.check_around(ldexp(1.0, power));
  // Where snprintf takes over, and the largest values written here.
  for (double value = ldexp(1.0, 53), i = 0; i < 2000; ++i) {
    c.check(value);
    c.check(-value);
    value = nextafter(value, 0.0);
  }
  EXPECT_EQ(c.differing, 0) << "of " << c.compared;
}

TEST(int_text, writes_what_printf_d_writes) {
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::vector<int32_t> values = {0,  1,    9,   10,     99,        100,      255,       256,
                                 -1, -9,   -10, 999999, 1000000,   INT32_MAX, INT32_MIN,
                                 INT32_MIN + 1, -2147483647, 1999999999, 2000000000};
  for (int i = 0; i < 100000; ++i) values.push_back(any(random));
  for (int32_t value : values) {
    char expected[int_text_size + 8];
    char got[int_text_size + 8];
    memset(got, 'x', sizeof got);
    const int expected_length = snprintf(expected, sizeof expected, "%d", value);
    ASSERT_EQ(int_text(value, got), static_cast<size_t>(expected_length)) << expected;
    ASSERT_STREQ(got, expected);
  }
}

// Every byte value in every place, against inet_ntoa's dotted decimal.
TEST(address_text, dotted_decimal_as_inet_ntoa_writes_it) {
  long differing = 0;
  for (int place = 0; place < 4; ++place)
    for (int value = 0; value < 256; ++value)
      for (int other : {0, 9, 10, 99, 100, 255}) {
        uint8_t bytes[4] = {(uint8_t)other, (uint8_t)other, (uint8_t)other, (uint8_t)other};
        bytes[place] = (uint8_t)value;
        IPAddr raw;
        memcpy(&raw, bytes, sizeof raw);
        const net_address address = ipv4_address(raw);
        struct in_addr v4;
        v4.s_addr = raw;
        const std::string expected = inet_ntoa(v4);
        if (address_text(&address) != expected && ++differing <= 5)
          ADD_FAILURE() << address_text(&address) << " for " << expected;
      }
  EXPECT_EQ(differing, 0);
}

TEST(address_text, same_address_looks_at_family_and_every_byte_of_it) {
  const uint8_t six[16] = {0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const net_address a6 = ipv6_address(six);
  EXPECT_TRUE(same_address(&a6, &a6));
  for (int i = 0; i < 16; ++i) {
    uint8_t other[16];
    memcpy(other, six, sizeof other);
    other[i] ^= 0x80;
    const net_address b6 = ipv6_address(other);
    EXPECT_FALSE(same_address(&a6, &b6)) << i;
  }
  const net_address a4 = ipv4_address(0x0100000a);
  EXPECT_TRUE(same_address(&a4, &a4));
  for (int i = 0; i < 4; ++i) {
    const net_address b4 = ipv4_address(0x0100000a ^ (0x80u << (8 * i)));
    EXPECT_FALSE(same_address(&a4, &b4)) << i;
  }
  net_address mapped = a6;
  mapped.family = address_family_ipv4; // the same first bytes, the other family
  EXPECT_FALSE(same_address(&a6, &mapped));
}

} // namespace
