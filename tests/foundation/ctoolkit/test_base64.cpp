// Base64 codec: RFC 4648 vectors, coreutils as an outside reference, the
// terminator rule of the string form and refusal of malformed text.
#include "foundation/ctoolkit/base64.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string &data)
{
    std::vector<char> out(Base64_EncodedLength(data.size()));
    int n = Base64_Encode(data.data(), data.size(), out.data(), out.size());
    return n < 0 ? std::string("<fail>") : std::string(out.data(), size_t(n));
}

std::string Decode(const std::string &text)
{
    std::vector<uint8_t> out(Base64_DecodedLength(text.c_str()) + 1);
    if (!Base64_Decode(text.c_str(), out.data(), out.size() - 1))
        return "<fail>";
    return std::string(reinterpret_cast<char *>(out.data()), Base64_DecodedLength(text.c_str()));
}

struct Rfc4648Case {
    const char *plain;
    const char *encoded;
    size_t decodedLength;
};

const Rfc4648Case kRfc4648[] = {
    {"f", "Zg==", 1},       {"fo", "Zm8=", 2},       {"foo", "Zm9v", 3},
    {"foob", "Zm9vYg==", 4}, {"fooba", "Zm9vYmE=", 5}, {"foobar", "Zm9vYmFy", 6},
};

} // namespace

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    for (const auto &c : kRfc4648) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(Encode(c.plain), c.encoded);
        EXPECT_EQ(Base64_DecodedLength(c.encoded), c.decodedLength);
        EXPECT_EQ(Decode(c.encoded), c.plain);
    }
}

TEST(Base64, EncodeOfNothingFailsAndWritesNothing)
{
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Base64_Encode("abc", 0, out, sizeof out), -1);
    EXPECT_EQ(out[0], '#');
}

TEST(Base64, EncodeIntoTooSmallOutputFailsAndWritesNothing)
{
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Base64_Encode("foob", 4, out, 7), -1);
    EXPECT_EQ(std::string(out, 8), "########");
    EXPECT_EQ(Base64_Encode("foob", 4, out, 8), 8);
}

// A tail of 1 or 2 bytes is read only as far as the count: the same bytes
// give the same text whatever follows them, and reading at the very end of
// an exact-size allocation stays inside it (the sanitizer build checks).
TEST(Base64, TailDoesNotDependOnTheBytesBeyondTheCount)
{
    for (size_t count : {1u, 2u, 4u, 5u}) {
        SCOPED_TRACE(count);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[count]);
        std::vector<uint8_t> padded(count + 3, 0xFF);
        for (size_t i = 0; i < count; i++)
            exact[i] = padded[i] = uint8_t(0x41 + i);
        char a[16], b[16];
        int na = Base64_Encode(exact.get(), count, a, sizeof a);
        int nb = Base64_Encode(padded.data(), count, b, sizeof b);
        ASSERT_GT(na, 0);
        EXPECT_EQ(std::string(a, size_t(na)), std::string(b, size_t(nb)));
    }
}

// Regression: the terminator was stored only below size - 1, so a text that
// fitted exactly with its NUL came back unterminated and reported success.
TEST(Base64, EncodeStringTerminatesWheneverTheNulFits)
{
    struct Case {
        size_t size;
        int result;
        const char *text;
    } cases[] = {{6, 4, "Zm9v"}, {5, 4, "Zm9v"}, {4, -1, ""}, {3, -1, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char out[8];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Base64_EncodeString("foo", out, c.size), c.result);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.size], '#') << "wrote past the given size";
    }
}

TEST(Base64, EncodeStringOfEmptyOrNullTextFailsWithEmptyOutput)
{
    char out[8] = "xxxxxxx";
    EXPECT_EQ(Base64_EncodeString("", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "xxxxxxx");
    EXPECT_EQ(Base64_EncodeString(nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

TEST(Base64, DecodedLengthCountsGroupsAndPadding)
{
    EXPECT_EQ(Base64_DecodedLength(nullptr), 0u);
    EXPECT_EQ(Base64_DecodedLength(""), 0u);
    EXPECT_EQ(Base64_DecodedLength("QUJD"), 3u);
    EXPECT_EQ(Base64_DecodedLength("QUI="), 2u);
    EXPECT_EQ(Base64_DecodedLength("QQ=="), 1u);
    EXPECT_EQ(Base64_DecodedLength("===="), 0u); // never wraps below zero
    EXPECT_EQ(Base64_DecodedLength("QUJDQQ=="), 4u);
}

TEST(Base64, DecodeRefusesMalformedTextAndLeavesOutputAlone)
{
    const char *bad[] = {
        "QUJ",      // length not a multiple of 4
        "QUJDQ",    // idem
        "QU D",     // blank
        "QUJ-",     // URL-safe alphabet is not this one
        "QQ==QUJD", // padding inside the text
        "Q=J=",     // padding between characters
        "Q===",     // three padding characters
        "====",     // padding only
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        uint8_t out[16];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(Base64_Decode(text, out, sizeof out));
        EXPECT_EQ(out[0], 0xAA);
    }
    EXPECT_FALSE(Base64_Decode(nullptr, nullptr, 0));
}

TEST(Base64, DecodeRefusesOutputSmallerThanTheDecodedLength)
{
    uint8_t out[4];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(Base64_Decode("Zm9vYg==", out, 3));
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_TRUE(Base64_Decode("Zm9vYg==", out, 4));
    EXPECT_EQ(std::memcmp(out, "foob", 4), 0);
    EXPECT_TRUE(Base64_Decode("", nullptr, 0));
}

TEST(Base64, MatchesCoreutilsOnRandomData)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QRandomGenerator rng(20240611);
    for (int size : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 4097, 65536}) {
        SCOPED_TRACE(size);
        QByteArray data(size, '\0');
        for (char &c : data)
            c = char(rng.bounded(256));
        const QString path = dir.filePath(QString("data%1.bin").arg(size));
        ASSERT_TRUE(QvTest::WriteFileBytes(path, data));

        QByteArray reference;
        ASSERT_EQ(QvTest::RunProgram("/usr/bin/base64", {"-w", "0", path}, &reference), 0);
        std::vector<char> out(Base64_EncodedLength(size_t(size)));
        int n = Base64_Encode(data.constData(), size_t(size), out.data(), out.size());
        ASSERT_EQ(n, reference.size());
        EXPECT_EQ(QByteArray(out.data(), n), reference);

        std::string text(out.data(), size_t(n));
        ASSERT_EQ(Base64_DecodedLength(text.c_str()), size_t(size));
        std::vector<uint8_t> back(static_cast<size_t>(size));
        ASSERT_TRUE(Base64_Decode(text.c_str(), back.data(), back.size()));
        EXPECT_EQ(std::memcmp(back.data(), data.constData(), size_t(size)), 0);
    }
}

// Every byte value that is not in the alphabet fails the decode wherever it
// stands: in the first group, a middle group, or the last (padded or not).
TEST(Base64, DecodeRefusesEveryByteOutsideTheAlphabetInEveryGroup)
{
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string good = "QUJDREVGR0hJSktM"; // 4 groups, no padding
    const std::string padded = "QUJDREVGR0hJSg=="; // last group padded
    uint8_t out[16];
    for (int c = 1; c < 256; ++c) {
        if (alphabet.find(char(c)) != std::string::npos)
            continue;
        for (size_t at : {size_t(0), size_t(5), size_t(11), size_t(14), size_t(15)}) {
            if (c == '=' && at == 15)
                continue; // a valid last group of two bytes
            std::string text = good;
            text[at] = char(c);
            EXPECT_FALSE(Base64_Decode(text.c_str(), out, sizeof out)) << c << " at " << at;
        }
        for (size_t at : {size_t(3), size_t(12), size_t(13)}) {
            std::string text = padded;
            text[at] = char(c);
            EXPECT_FALSE(Base64_Decode(text.c_str(), out, sizeof out)) << c << " at " << at;
        }
    }
    ASSERT_TRUE(Base64_Decode(good.c_str(), out, sizeof out));
    EXPECT_EQ(std::memcmp(out, "ABCDEFGHIJKL", 12), 0);
}

// Encode and decode give back every length's bytes, whatever the tail (0, 1
// or 2 bytes past the last whole group), over all byte values.
TEST(Base64, RoundTripsEveryTailLengthAndByteValue)
{
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 8));
    for (size_t size = 1; size <= data.size(); size += (size < 20 ? 1 : 97)) {
        SCOPED_TRACE(size);
        std::vector<char> text(Base64_EncodedLength(size) + 1);
        const int n = Base64_Encode(data.data(), size, text.data(), text.size() - 1);
        ASSERT_EQ(size_t(n), Base64_EncodedLength(size));
        text[size_t(n)] = '\0';
        ASSERT_EQ(Base64_DecodedLength(text.data()), size);
        std::vector<uint8_t> back(size);
        ASSERT_TRUE(Base64_Decode(text.data(), back.data(), back.size()));
        EXPECT_EQ(std::memcmp(back.data(), data.data(), size), 0);
    }
}
