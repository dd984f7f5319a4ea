// XXTEA cipher: published known-answer vectors, round trips, the key-text
// rule and the zero padding of the byte forms.
#include "foundation/ctoolkit/xxtea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Only the first 16 characters of a key text are the key.
const char kKeyText[] = "0123456789ABCDEF-extra";
// The first 16 characters of kKeyText as four little-endian words: '0', '1', '2', '3' are the
// bytes 30 31 32 33 in hex and so load as 0x33323130. With them Xxtea_Crypt runs on the key that
// the functions taking a key text must derive.
const uint32_t kKeyWords[4] = {0x33323130, 0x37363534, 0x42413938, 0x46454443};

// Public XXTEA test program's vector: these 11 words, deciphered with the
// key "0123456789ABCDEF", are the 44 bytes of kPlain (its NUL included).
const uint32_t kCipher[11] = {0x9d204ce7, 0xc03677f6, 0x320f0555, 0x499c703c,
                              0x8b8af399, 0x061b6314, 0x7d410085, 0xe65b712c,
                              0xb7d23609, 0x0270cd59, 0xa23dc8d1};
const char kPlain[] = "All work and no play makes Jack a dull boy.";
static_assert(sizeof kPlain == 44, "vector covers the NUL");

uint32_t LoadLe(const uint8_t *b)
{
    // Shifting bytes gives the same word on any host byte order and needs no aligned pointer. Each
    // byte is widened first, so a top byte of 0x80 or more shifted by 24 stays unsigned.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::vector<uint32_t> PlainWords()
{
    std::vector<uint32_t> w(11);
    for (size_t i = 0; i < 11; i++)
        w[i] = LoadLe(reinterpret_cast<const uint8_t *>(kPlain) + 4 * i);
    return w;
}

std::vector<uint32_t> RandomWords(std::mt19937 &rng, size_t n)
{
    std::vector<uint32_t> w(n);
    for (auto &x : w)
        x = rng();
    return w;
}

} // namespace

TEST(Xxtea, ZeroKeyEnciphersTwoZeroWordsToThePublishedVector)
{
    const uint32_t zeroKey[4] = {0, 0, 0, 0};
    uint32_t v[2] = {0, 0};
    Xxtea_Crypt(v, 2, zeroKey);
    EXPECT_EQ(v[0], 0x053704ABu);
    EXPECT_EQ(v[1], 0x575D8C80u);
    // The sign of the count picks the direction: 2 enciphers two words in place and -2 deciphers
    // the same two.
    Xxtea_Crypt(v, -2, zeroKey);
    EXPECT_EQ(v[0], 0u);
    EXPECT_EQ(v[1], 0u);
}

TEST(Xxtea, KnownAnswerVectorThroughWordsAndBytes)
{
    const std::vector<uint32_t> plain = PlainWords();
    std::vector<uint32_t> words(kCipher, kCipher + 11);
    Xxtea_Crypt(words.data(), -11, kKeyWords);
    EXPECT_EQ(words, plain);

    words.assign(kCipher, kCipher + 11);
    ASSERT_TRUE(Xxtea_DecryptWords(words.data(), 11, kKeyText));
    EXPECT_EQ(words, plain);
    ASSERT_TRUE(Xxtea_EncryptWords(words.data(), 11, kKeyText));
    EXPECT_EQ(words, std::vector<uint32_t>(kCipher, kCipher + 11));

    // Byte form at an odd address, bytes little-endian as the devices send them.
    std::vector<uint8_t> storage(1 + sizeof kPlain + 3);
    // One byte past the start of the allocation, which makes the address odd. The three bytes
    // after the text leave room for padding, though 44 bytes are already 11 whole words and need
    // none.
    uint8_t *bytes = storage.data() + 1;
    std::memcpy(bytes, kPlain, sizeof kPlain);
    size_t length = sizeof kPlain;
    ASSERT_TRUE(Xxtea_EncryptBytes(bytes, &length, kKeyText));
    ASSERT_EQ(length, 44u);
    for (size_t i = 0; i < 11; i++)
        EXPECT_EQ(LoadLe(bytes + 4 * i), kCipher[i]) << "word " << i;
    ASSERT_TRUE(Xxtea_DecryptBytes(bytes, &length, kKeyText));
    EXPECT_EQ(std::memcmp(bytes, kPlain, sizeof kPlain), 0);
}

TEST(Xxtea, RoundTripsEveryBlockSizeFromTwoTo64Words)
{
    std::mt19937 rng(7);
    for (size_t n = 2; n <= 64; n++) {
        SCOPED_TRACE(n);
        const auto plain = RandomWords(rng, n);
        auto v = plain;
        ASSERT_TRUE(Xxtea_EncryptWords(v.data(), n, kKeyText));
        EXPECT_NE(v, plain);
        auto wrongKey = v;
        // This key differs from kKeyText in its sixteenth character, so the last one that counts
        // is shown to matter. The call still returns true: the result tells that the key text was
        // accepted, not that it was the right one.
        ASSERT_TRUE(Xxtea_DecryptWords(wrongKey.data(), n, "0123456789ABCDEX-extra"));
        EXPECT_NE(wrongKey, plain);
        ASSERT_TRUE(Xxtea_DecryptWords(v.data(), n, kKeyText));
        EXPECT_EQ(v, plain);
    }
}

TEST(Xxtea, BlocksOfOneWordOrLessAreLeftAlone)
{
    for (int n : {-1, 0, 1}) {
        uint32_t v[2] = {0x12345678, 0x9abcdef0};
        Xxtea_Crypt(v, n, kKeyWords);
        EXPECT_EQ(v[0], 0x12345678u) << n;
        EXPECT_EQ(v[1], 0x9abcdef0u) << n;
    }
}

TEST(Xxtea, RefusesKeyTextsOfSixteenCharactersOrFewer)
{
    // Sixteen characters are still too few, although no more than sixteen are used; the shortest
    // text accepted is the one of seventeen below.
    const char *refused[] = {nullptr, "", "0123456789ABCDE", "0123456789ABCDEF"};
    for (const char *key : refused) {
        SCOPED_TRACE(key ? key : "(null)");
        uint32_t v[4] = {1, 2, 3, 4};
        EXPECT_FALSE(Xxtea_EncryptWords(v, 4, key));
        EXPECT_FALSE(Xxtea_DecryptWords(v, 4, key));
        EXPECT_EQ(v[0], 1u);
        EXPECT_EQ(v[3], 4u);
    }
    uint32_t v[4] = {1, 2, 3, 4};
    EXPECT_TRUE(Xxtea_EncryptWords(v, 4, "0123456789ABCDEFG"));
}

TEST(Xxtea, KeyTextsSharingTheirFirstSixteenCharactersAreTheSameKey)
{
    uint32_t a[3] = {10, 20, 30}, b[3] = {10, 20, 30};
    ASSERT_TRUE(Xxtea_EncryptWords(a, 3, "0123456789ABCDEF-one"));
    ASSERT_TRUE(Xxtea_EncryptWords(b, 3, "0123456789ABCDEF-another-tail"));
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(Xxtea, ByteFormsPadToWholeWordsEvenWhenTheKeyIsRefused)
{
    uint8_t bytes[8] = {'h', 'e', 'l', 'l', 'o', 0xEE, 0xEE, 0xEE};
    size_t length = 5;
    ASSERT_TRUE(Xxtea_EncryptBytes(bytes, &length, kKeyText));
    // Five bytes are rounded up to two words, so the buffer must have room for the rounded length.
    // A caller that needs the 5 has to keep it, as the padding zeros come back with the text.
    EXPECT_EQ(length, 8u);
    ASSERT_TRUE(Xxtea_DecryptBytes(bytes, &length, kKeyText));
    EXPECT_EQ(std::memcmp(bytes, "hello\0\0\0", 8), 0);

    uint8_t refused[8] = {'a', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    length = 1;
    EXPECT_FALSE(Xxtea_EncryptBytes(refused, &length, "short key"));
    // Padding comes before the key check: 1 becomes 4 and three zeros are written although the
    // call fails. A false result therefore does not mean an untouched buffer.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(refused, "a\0\0\0", 4), 0);
    EXPECT_EQ(refused[4], 0xEE);
}

TEST(Xxtea, FourBytesAreOneWordAndPassUnchanged)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    size_t length = 4;
    EXPECT_TRUE(Xxtea_EncryptBytes(bytes, &length, kKeyText));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}
