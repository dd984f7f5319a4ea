// The socket-operations forwarders: empty tables and slots, handle bits,
// the address record and local IPv4 resolution. The real back-end over
// loopback sockets is tested in tests/foundation/test_qtnetops.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ctoolkit/netif.h"

namespace {

// A back-end that records what reaches it; the wrappers are what is tested.
struct Recorder {
    // Lets a test prove that an address literal never reached the lookup.
    int resolveCalls = 0;
    std::string resolvedHost;
    bool resolveAnswer = true;
    bool tlsAnswer = true;
    // The one handle that RecordingCreate gives out. Assigning a new Recorder resets it too, even
    // for pointers already held by a test.
    TQK_NetHandle handle{};
};
// Global because the operations are plain functions that get no context pointer. SetUp resets it
// so that no count or answer leaks from one test into the next.
Recorder g_recorder;

// Lends out the recorder's own handle, so nothing is allocated and the empty destroy slot does not
// matter. It leaves `tls` alone, so the value the test finds there comes from the wrapper.
bool RecordingCreate(TQK_NetHandle **out, int32_t)
{
    g_recorder.handle.flags = 0xff; // stale bits the wrapper must clear
    *out = &g_recorder.handle;
    return true;
}

// Copies the host as text at the time of the call, and writes an address only when the lookup is
// set to succeed.
bool RecordingResolve(TQK_NetHandle *, TQK_NetAddress *address)
{
    ++g_recorder.resolveCalls;
    g_recorder.resolvedHost = address->host;
    if (g_recorder.resolveAnswer)
        address->ipv4 = 0xC0000201; // 192.0.2.1
    return g_recorder.resolveAnswer;
}

// Leaves the handle's flags alone, so an encrypted bit seen afterwards was set by the wrapper.
bool RecordingStartTls(TQK_NetHandle *, const TQK_NetAddress *)
{
    return g_recorder.tlsAnswer;
}

// Filled by position: create is slot 0, resolve slot 9 and TLS start slot 10. The eight null slots
// are needed by the test for empty slots, and a reordered TQK_NetIfOps must be followed here.
const TQK_NetIfOps kRecordingOps = {
    RecordingCreate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr, RecordingResolve, RecordingStartTls,
};

class NetIfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recorder = Recorder();
        NetIf_SetOps(&kRecordingOps);
    }
    // Removes the table so that tests outside this fixture do not reach the recorder.
    void TearDown() override { NetIf_SetOps(nullptr); }
};

TEST(NetIfEmpty, WithoutATableEveryForwarderFails)
{
    // Set explicitly so that the test does not depend on which test ran before it.
    NetIf_SetOps(nullptr);
    TQK_NetHandle handle{};
    TQK_NetHandle *created = nullptr;
    TQK_NetAddress address{};
    char bytes[8];
    EXPECT_FALSE(NetIf_Create(&created, 1));
    EXPECT_FALSE(NetIf_Destroy(&handle));
    EXPECT_EQ(NetIf_Read(&handle, bytes, sizeof bytes, 1000), -1);
    EXPECT_FALSE(NetIf_Write(&handle, "x", 1));
    EXPECT_FALSE(NetIf_WriteString(&handle, "x"));
    EXPECT_FALSE(NetIf_CheckNetwork(&handle, 0));
    EXPECT_FALSE(NetIf_Connect(&handle, &address));
    EXPECT_FALSE(NetIf_Close(&handle, 0));
    EXPECT_EQ(NetIf_Reserved7(), 0);
    EXPECT_EQ(NetIf_Reserved8(), 0);
    EXPECT_FALSE(NetIf_StartTls(&handle, &address));
    EXPECT_EQ(handle.flags & TQK_NET_ENCRYPTED, 0);

    char storage[32];
    TQK_StrBuf buffer;
    // The buffer is valid and empty, so the failures below come from the missing table.
    StrBuf_Init(&buffer, storage, sizeof storage);
    EXPECT_FALSE(NetIf_ReadLine(&handle, &buffer, 60000));
    EXPECT_EQ(NetIf_Fill(&handle, &buffer, 0, 60000, 0), -1);
    // The buffered writer keeps bytes until a block is full; sending them fails.
    EXPECT_TRUE(NetIf_WriteStringBuffered(&handle, &buffer, "abc"));
    // The empty text asks for the held bytes to be sent. "abc" is far too short to fill the
    // 32-byte buffer, so nothing was sent before this call.
    EXPECT_FALSE(NetIf_WriteStringBuffered(&handle, &buffer, ""));
}

TEST_F(NetIfTest, EmptySlotsOfAnInstalledTableFailLikeAMissingTable)
{
    TQK_NetHandle handle{};
    char bytes[8];
    EXPECT_EQ(NetIf_Read(&handle, bytes, sizeof bytes, 1000), -1);
    EXPECT_FALSE(NetIf_Write(&handle, "x", 1));
    EXPECT_FALSE(NetIf_Connect(&handle, nullptr));
    char storage[32];
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, storage, sizeof storage);
    EXPECT_FALSE(NetIf_ReadLine(&handle, &buffer, 60000));
}

TEST_F(NetIfTest, CreateClearsTheBitsAndStartTlsSetsEncryptedOnlyOnSuccess)
{
    TQK_NetHandle *handle = nullptr;
    ASSERT_TRUE(NetIf_Create(&handle, 1));
    EXPECT_EQ(handle->flags, 0);
    EXPECT_EQ(handle->tls, 1);

    TQK_NetAddress address{};
    // The failure has to come first: after a success the bit would already be set and could not
    // show whether a failed start sets it.
    g_recorder.tlsAnswer = false;
    EXPECT_FALSE(NetIf_StartTls(handle, &address));
    EXPECT_EQ(handle->flags & TQK_NET_ENCRYPTED, 0);
    g_recorder.tlsAnswer = true;
    EXPECT_TRUE(NetIf_StartTls(handle, &address));
    EXPECT_EQ(handle->flags & TQK_NET_ENCRYPTED, TQK_NET_ENCRYPTED);

    EXPECT_FALSE(NetIf_IsAborted(handle));
    NetIf_SetAbort(handle);
    EXPECT_TRUE(NetIf_IsAborted(handle));
    // Aborting must add its own bit and leave the encrypted one in place.
    EXPECT_EQ(handle->flags & TQK_NET_ENCRYPTED, TQK_NET_ENCRYPTED);
}

TEST_F(NetIfTest, ResolveTakesIpv4LiteralsLocallyAndSendsNamesToTheLookup)
{
    const struct {
        const char *host;
        bool lookupAnswer;
        bool result;
        uint32_t ipv4;
        int lookups;
    } cases[] = {
        {"10.0.0.5", false, true, 0x0A000005, 0},
        {"192.168.1.10", false, true, 0xC0A8010A, 0},
        // Four dotted numbers at the start count as the address.
        {"127.0.0.1.example", false, true, 0x7F000001, 0},
        {"mail.example.com", true, true, 0xC0000201, 1},
        {"mail.example.com", false, false, 0, 1},
        // A three-part text is a name, whatever follows in the record.
        {"1.2.3", true, true, 0xC0000201, 1},
        {"1234.5.6.7", true, true, 0xC0000201, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        g_recorder = Recorder();
        g_recorder.resolveAnswer = c.lookupAnswer;
        TQK_NetAddress address;
        // 0x37 is the character '7', so the bytes behind the host's NUL look like more digits. A
        // parser running past the NUL could complete "1.2.3" from them.
        std::memset(&address, 0x37, sizeof address); // stale digits after the host
        // A stale valid bit, which must be gone when the lookup fails; otherwise the row with the
        // failed lookup would still report an address.
        address.flags = TQK_NET_IPV4_VALID;
        ASSERT_TRUE(NetIf_SetAddressHost(&address, c.host, 25));
        EXPECT_EQ(NetIf_Resolve(nullptr, &address), c.result);
        EXPECT_EQ(g_recorder.resolveCalls, c.lookups);
        // For literals the recorder was never called and its host is still empty.
        if (c.lookups) {
            EXPECT_EQ(g_recorder.resolvedHost, c.host);
        }
        EXPECT_EQ(NetIf_AddressHasIp(&address), c.result);
        if (c.result) {
            EXPECT_EQ(address.ipv4, c.ipv4);
        }
        EXPECT_EQ(address.port, 25);
    }
}

TEST_F(NetIfTest, ResolveWithoutLookupSlotFailsForNames)
{
    // A table is installed but its resolve slot is null, so the name fails while the literal
    // further down still succeeds.
    const TQK_NetIfOps noLookup = {};
    NetIf_SetOps(&noLookup);
    TQK_NetAddress address{};
    ASSERT_TRUE(NetIf_SetAddressHost(&address, "smtp.example.com", 587));
    EXPECT_FALSE(NetIf_Resolve(nullptr, &address));
    EXPECT_FALSE(NetIf_AddressHasIp(&address));
    ASSERT_TRUE(NetIf_SetAddressHost(&address, "10.1.2.3", 587));
    EXPECT_TRUE(NetIf_Resolve(nullptr, &address));
}

TEST(NetIfAddress, HostThatDoesNotFitIsRefusedNotCut)
{
    const std::string fits(TQK_NET_HOST_MAX, 'a');
    // ".example" has 8 characters, so this is 4 over the maximum. The 60-character host covers a
    // longer overrun and relies on the maximum being below 60.
    const std::string tooLong = std::string(TQK_NET_HOST_MAX - 4, 'a') + ".example";
    const std::string sixty(60, 'h');
    TQK_NetAddress address{};

    ASSERT_TRUE(NetIf_SetAddressHost(&address, fits.c_str(), 80));
    EXPECT_EQ(std::string(address.host), fits);
    EXPECT_TRUE(NetIf_AddressIsValid(&address));

    for (const std::string *host : {&tooLong, &sixty}) {
        // Puts a valid address in place first, so the checks show that a refused host erases it.
        NetIf_SetAddressIp(&address, 0x7F000001, 80);
        EXPECT_FALSE(NetIf_SetAddressHost(&address, host->c_str(), 80));
        EXPECT_STREQ(address.host, "");
        EXPECT_FALSE(NetIf_AddressIsValid(&address)) << "a refused host must not leave an address behind";
    }
    EXPECT_FALSE(NetIf_SetAddressHost(&address, nullptr, 80));
    EXPECT_FALSE(NetIf_AddressIsValid(&address));
}

TEST(NetIfAddress, IpAddressReplacesTheHostAndZeroIsNoAddress)
{
    TQK_NetAddress address{};
    ASSERT_TRUE(NetIf_SetAddressHost(&address, "host.example", 25));
    // Setting an address drops the host, so a record holds one or the other. That is why address 0
    // below leaves nothing valid behind.
    NetIf_SetAddressIp(&address, 0xC0A80001, 465);
    EXPECT_TRUE(NetIf_AddressHasIp(&address));
    EXPECT_FALSE(NetIf_AddressHasHost(&address));
    EXPECT_EQ(address.port, 465);
    NetIf_SetAddressIp(&address, 0, 465);
    EXPECT_FALSE(NetIf_AddressIsValid(&address));
    EXPECT_FALSE(NetIf_AddressIsValid(nullptr));
}

} // namespace
