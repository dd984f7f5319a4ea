// Device files, user list, messages and login against the simulated device.
#include "comms/commsapi.h"
#include "tests/comms/commstestsupport.h"
#include "tests/support/testsupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Quorvel;

TEST(CommsFiles, EncipheredUploadWithZeroBytesReadsBackEqual)
{
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start()) << device.sim.Error().toStdString();
    // Every seventh byte is zero, from index 0 to 98, which makes 15 zero bytes among the 100.
    // Code that treated the data as a terminated string would stop at the very first byte.
    QByteArray payload;
    for (int i = 0; i < 100; ++i)
        payload.append(char(i % 7 == 0 ? 0 : 'A' + i % 26));
    // Empties the simulator's request record, so that the first and last entries examined below
    // belong to this upload.
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    const TCommsManagerResult written = device.api->WriteFile(QStringLiteral("sd:\\data\\blob.bin"), payload, true);
    ASSERT_TRUE(written.IsSuccess()) << written.GetError().toStdString();

    const QStringList requests = device.sim.Requests();
    // The smallest possible upload here is a start, one append and a finish. The start request
    // carries the path, and its E flag goes with the encryption asked for by the last argument of
    // WriteFile.
    ASSERT_GE(requests.size(), 3);
    EXPECT_TRUE(requests.first().startsWith(QStringLiteral("/FW.cgi?M=s&E&P=sd%3A%5Cdata%5Cblob.bin&D=")));
    // Runs from the second request to the last but one, leaving out the start and finish requests,
    // which are checked separately.
    for (int i = 1; i + 1 < requests.size(); ++i)
        EXPECT_TRUE(requests[i].startsWith(QStringLiteral("/FW.cgi?M=a&D="))) << i;
    EXPECT_EQ(requests.last(), QStringLiteral("/FW.cgi?M=f"));
    for (const QString &r : requests) {
        // The leading slash is not counted against the limit of 110 characters, so a request text
        // of 111 characters still passes.
        EXPECT_LE(r.size() - 1, 110);
        // No escape is split across two requests.
        const int percent = r.lastIndexOf(QLatin1Char('%'));
        // An escape takes three characters: in a text of 50, the last percent sign may stand at
        // index 47 at the latest. A request without an escape gives -1 and passes.
        EXPECT_TRUE(percent < 0 || percent + 3 <= r.size()) << r.toStdString();
    }
    // The simulator returns the stored bytes as hex, which lets zero bytes travel in a text reply.
    // Equality shows that the device holds the plain payload, not the enciphered one.
    EXPECT_EQ(device.sim.Ok(QStringLiteral("file #0 get sd:%5Cdata%5Cblob.bin")), QString::fromLatin1(payload.toHex()));

    // The file was written with backslashes and is read with forward slashes, so both spellings
    // have to reach the same file. The reported name is the last path component alone.
    const TCommsManagerResult read = device.api->ReadFile(QStringLiteral("sd:/data/blob.bin"), 0);
    ASSERT_TRUE(read.IsSuccess());
    EXPECT_EQ(read.GetData(), payload);
    EXPECT_EQ(read.GetFileName(), QStringLiteral("blob.bin"));

    // The device may encipher what it sends as well.
    ASSERT_EQ(device.sim.Command(QStringLiteral("set all encrypt=on")), QStringLiteral("ok"));
    const TCommsManagerResult enciphered = device.api->ReadFile(QStringLiteral("sd:/data/blob.bin"), 0);
    ASSERT_TRUE(enciphered.IsSuccess());
    EXPECT_TRUE(enciphered.GetReply().IsEncrypted());
    EXPECT_EQ(enciphered.GetData(), payload);

    // Without the key the same read fails clearly instead of giving nothing.
    SetDevicePayloadKey(QByteArray());
    const TCommsManagerResult noKey = device.api->ReadFile(QStringLiteral("sd:/data/blob.bin"), 0);
    EXPECT_FALSE(noKey.IsSuccess());
    EXPECT_EQ(noKey.GetReply().GetErrorCode(), TCommsBase::UndecipherableReply);
    // Without a key the upload is refused with an error instead of being sent in plain form.
    EXPECT_EQ(device.api->WriteFile(QStringLiteral("sd:/x"), payload, true).GetError(), QStringLiteral("Unable to encrypt file"));
    SetDevicePayloadKey(QvTest::TestPayloadKey());
}

TEST(CommsFiles, ListingRemovingAndLocalCopies)
{
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    // The simulator takes the path percent-encoded and the content as hex, so 41, 42 and 43 are
    // the single letters A, B and C.
    device.sim.Ok(QStringLiteral("file #0 put sd:%5CSVCLOGS%5C2023%5C2023_040.CSV 41"));
    device.sim.Ok(QStringLiteral("file #0 put sd:%5CSVCLOGS%5C2024%5C2024_007.CSV 42"));
    device.sim.Ok(QStringLiteral("file #0 put sd:%5CSVCLOGS%5Cnotes.txt 43"));

    TDirectoryListing listing;
    // Listing a folder returns its direct entries: the two year folders appear, but not the files
    // inside them.
    ASSERT_TRUE(device.api->ListDirectory(QStringLiteral("sd:\\SVCLOGS\\"), listing).IsSuccess());
    EXPECT_EQ(listing.path, QStringLiteral("sd:\\SVCLOGS\\"));
    EXPECT_EQ(listing.GetDirectories(false), (QStringList{QStringLiteral("2023"), QStringLiteral("2024")}));
    // The listing's path already ends in a backslash, and joining it to a name must not produce a
    // second one.
    EXPECT_EQ(listing.GetFiles(true), QStringList{QStringLiteral("sd:\\SVCLOGS\\notes.txt")});

    // With an empty path the full name still gets its separator, giving "\a.txt".
    TDirectoryListing noPath;
    noPath.entries.append({TDirectoryListing::File, QStringLiteral("a.txt")});
    EXPECT_EQ(noPath.GetFiles(true), QStringList{QStringLiteral("\\a.txt")});

    QTemporaryDir local;
    const QString copy = local.filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(device.api->DownloadFile(QStringLiteral("sd:\\SVCLOGS\\notes.txt"), copy).IsSuccess());
    EXPECT_EQ(QvTest::ReadFileBytes(copy), QByteArray("C"));
    // The parent folders do not exist and are not created, so the device read can succeed and the
    // local save still fails.
    EXPECT_EQ(device.api->DownloadFile(QStringLiteral("sd:\\SVCLOGS\\notes.txt"), local.filePath(QStringLiteral("no/such/dir/x")))
                  .GetError(),
              QStringLiteral("Unable to save file"));

    ASSERT_TRUE(device.api->RemoveFile(QStringLiteral("sd:\\SVCLOGS\\notes.txt")).IsSuccess());
    const TCommsManagerResult gone = device.api->ReadFile(QStringLiteral("sd:\\SVCLOGS\\notes.txt"), 0);
    EXPECT_FALSE(gone.IsSuccess());
    // The device's own error text is passed on to the caller.
    EXPECT_EQ(gone.GetDeviceError(), QStringLiteral("File Not Found"));
}

TEST(CommsFiles, UserListRoundTripAndMessages)
{
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    TUserList list;
    ASSERT_TRUE(device.api->GetUserList(list).IsSuccess());
    // The simulated device starts with a list of two users.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetEntry(0).GetFirstName(), QStringLiteral("Ann"));

    TUserList changed;
    changed.Add(TUserListEntry(QStringLiteral("77"), QStringLiteral("Zoe"), QStringLiteral("Quill"), 1));
    changed.Add(TUserListEntry(QStringLiteral("78"), QStringLiteral("Yan"), QStringLiteral("Park"), 0));
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    // The second argument asks for an encrypted upload, visible as the E flag in the start
    // request.
    ASSERT_TRUE(device.api->SetUserList(changed, true).IsSuccess());
    EXPECT_TRUE(device.sim.Requests().first().startsWith(QStringLiteral("/FW.cgi?M=s&E&P=sd%3A%5Cuserlist.txt")));
    TUserList readBack;
    ASSERT_TRUE(device.api->GetUserList(readBack).IsSuccess());
    // Comparing the text form covers every written field and the order of the entries at once.
    EXPECT_EQ(readBack.ToText(), changed.ToText());

    TDeviceMessages messages;
    ASSERT_TRUE(device.api->GetMessages(messages).IsSuccess());
    EXPECT_EQ(messages.GetMessage(3), QStringLiteral("Message 3"));
    // Three copies of 49 characters, less the trailing space, make 146, which is too long for one
    // request of 110. The ampersand has to be escaped on the way, or it would end the value early.
    const QString longText = QStringLiteral("Please wait & blow steadily until the tone ends. ").repeated(3).trimmed();
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    ASSERT_TRUE(device.api->WriteMessage(3, longText).IsSuccess());
    const QStringList requests = device.sim.Requests();
    ASSERT_GE(requests.size(), 2);
    // The first piece replaces the message and later pieces append to it, so their order matters.
    EXPECT_TRUE(requests.first().startsWith(QStringLiteral("/messages.cgi?writeNoStart=3&value=")));
    EXPECT_TRUE(requests.last().startsWith(QStringLiteral("/messages.cgi?writeNoAppend=3&value=")));
    ASSERT_TRUE(device.api->GetMessages(messages).IsSuccess());
    EXPECT_EQ(messages.GetMessage(3), longText);

    TDeviceMessages all;
    // Message 0 alone is filled in, and the success element is part of the same reply format.
    ASSERT_TRUE(all.FromXml("<messages.cgi><message value=\"0\">first</message><success value=\"1\"/></messages.cgi>"));
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    ASSERT_TRUE(device.api->WriteMessages(all).IsSuccess());
    EXPECT_TRUE(device.sim.Requests().first().startsWith(QStringLiteral("/messages.cgi?writeNoStart=0&value=first")));
    // Undoes the write just made to message 0, as the default text read back below shows.
    ASSERT_TRUE(device.api->SetDefaultMessages().IsSuccess());
    ASSERT_TRUE(device.api->GetMessages(messages).IsSuccess());
    EXPECT_EQ(messages.GetMessage(0), QStringLiteral("Message 0"));
}

TEST(CommsLogin, ChallengeAnswerWithConfiguredConstants)
{
    QvTest::TSimDeviceSession device;
    ASSERT_TRUE(device.Start());
    // Stand-in constants of this test; the devices' own are configuration.
    TLoginAnswerConstants constants;
    constants.configured = true;
    constants.multiply = 31;
    constants.add = 7;
    constants.xorMask = 0x5A5A;
    // The device gets the same three constants in decimal: 23130 is 0x5A5A. Both sides must agree,
    // or no answer would match the challenge.
    device.sim.Ok(QStringLiteral("set all login=31,7,23130 password=1234 loginkey=4321 serverkey=shared%20secret"));

    // With unconfigured constants Login asks for the challenge and then gives up: the request list
    // holds getKey and no answer.
    TCommsAPI::SetLoginConstants(TLoginAnswerConstants(), TLoginAnswerConstants());
    device.sim.Ok(QStringLiteral("requests #0 clear"));
    EXPECT_FALSE(device.api->Login());
    EXPECT_EQ(device.sim.Requests(), QStringList{QStringLiteral("/login.cgi?getKey")});

    TCommsAPI::SetLoginConstants(constants, constants);
    // A copy of the configuration. Changes to it take effect on the client through SetConfig,
    // which is why that call comes before each further login.
    TCommsManagerSettings settings = device.api->GetConfig();
    settings.SetPassword(QStringLiteral("1234"));
    ASSERT_TRUE(device.api->SetConfig(settings));
    EXPECT_TRUE(device.api->Login());
    settings.SetPassword(QStringLiteral("9999"));
    ASSERT_TRUE(device.api->SetConfig(settings));
    EXPECT_FALSE(device.api->Login());
    // The password is still the rejected "9999". At access level 1 the login succeeds all the
    // same, so the password does not decide the answer there.
    settings.SetAccessLevel(1);
    ASSERT_TRUE(device.api->SetConfig(settings));
    EXPECT_TRUE(device.api->Login());
    // The constants are static and would otherwise carry over into later tests.
    TCommsAPI::SetLoginConstants(TLoginAnswerConstants(), TLoginAnswerConstants());

    EXPECT_EQ(device.api->GetLoginKey(), QStringLiteral("4321"));
    // The key was set as "shared%20secret", and the caller gets it with the escape decoded.
    EXPECT_EQ(device.api->GetServerKey(), QStringLiteral("shared secret"));
    device.sim.Ok(QStringLiteral("set all wrongkey=on"));
    EXPECT_NE(device.api->GetServerKey(), QStringLiteral("shared secret"));

    // Names are matched by exact case, so "Factory" gives 0 like an unknown or empty name.
    struct Case {
        const char *name;
        int level;
    } cases[] = {{"factory", 1}, {"basic", 128}, {"distributor", 8}, {"service", 64}, {"Factory", 0}, {"none", 0}, {"", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(TCommsAPI::AccessLevelFromName(QString::fromLatin1(c.name)), c.level) << c.name;
    // When the element is repeated the last value counts, and the broken markup after it does not
    // discard what was already read.
    EXPECT_EQ(TCommsAPI::ParseGetKeyReply("<login.cgi><getKey value=\"1\"/><getKey value=\"2\"/><broken"), QStringLiteral("2"));
}
