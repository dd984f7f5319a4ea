// Base64_Encode and Base64_Decode of 1 MiB against OpenSSL's EVP_EncodeBlock
// and EVP_DecodeBlock on the same bytes. The two sides alternate over the
// samples; each run codes the whole MiB a few times into a buffer made
// beforehand. Prints the median speed ours / OpenSSL (above 1: ours faster).
#include "bench/benchsupport.h"
#include "foundation/ctoolkit/base64.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

const size_t kBytes = 1 << 20;
const int kRunsPerSample = 8;
const int kSamples = 31;

std::vector<uint8_t> Input()
{
    std::vector<uint8_t> d(kBytes);
    std::mt19937 rng(1);
    for (auto &b : d)
        b = uint8_t(rng());
    return d;
}

volatile int g_sink;

} // namespace

int main()
{
    const std::vector<uint8_t> in = Input();
    const size_t textSize = Base64_EncodedLength(in.size());
    std::vector<char> text(textSize + 1);
    std::vector<unsigned char> reference(textSize + 1);

    // Both encoders give the same text.
    if (Base64_Encode(in.data(), in.size(), text.data(), textSize) != int(textSize)
        || EVP_EncodeBlock(reference.data(), in.data(), int(in.size())) != int(textSize)
        || std::memcmp(text.data(), reference.data(), textSize) != 0) {
        std::fprintf(stderr, "encoders disagree\n");
        return 1;
    }
    text[textSize] = '\0';

    QvBench::CompareAlternating(
        "Base64_Encode / EVP_EncodeBlock (1 MiB)", kSamples,
        [&] {
            for (int i = 0; i < kRunsPerSample; ++i)
                g_sink = Base64_Encode(in.data(), in.size(), text.data(), textSize);
        },
        [&] {
            for (int i = 0; i < kRunsPerSample; ++i)
                g_sink = EVP_EncodeBlock(reference.data(), in.data(), int(in.size()));
        });

    std::vector<uint8_t> ours(in.size()), theirs(in.size() + 3);
    if (!Base64_Decode(text.data(), ours.data(), ours.size())
        || EVP_DecodeBlock(theirs.data(), reinterpret_cast<const unsigned char *>(text.data()),
                           int(textSize)) < 0
        || ours != in || std::memcmp(theirs.data(), in.data(), in.size()) != 0) {
        std::fprintf(stderr, "decoders disagree\n");
        return 1;
    }
    // Base64_Decode takes a NUL-terminated text and finds its length itself;
    // the reference is given the length, so it gets the same strlen.
    QvBench::CompareAlternating(
        "Base64_Decode / EVP_DecodeBlock (1 MiB)", kSamples,
        [&] {
            for (int i = 0; i < kRunsPerSample; ++i)
                g_sink = Base64_Decode(text.data(), ours.data(), ours.size());
        },
        [&] {
            for (int i = 0; i < kRunsPerSample; ++i)
                g_sink = EVP_DecodeBlock(theirs.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                         int(std::strlen(text.data())));
        });
    return 0;
}
