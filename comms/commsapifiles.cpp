// Device files, user list, display messages and login pages.
#include "comms/commsapi.h"
#include "data/replyfields.h"

#include <QFile>
#include <mutex>

namespace Quorvel {

namespace {

const QString kUserListPath = QStringLiteral("sd:\\userlist.txt");

std::mutex g_loginMutex;
TLoginAnswerConstants g_factoryConstants;
TLoginAnswerConstants g_passwordConstants;

/** The "value" attribute of the last element with this name; reading
 *  stops quietly at the first XML error. */
QString LastValueOf(const QByteArray &reply, QLatin1String name)
{
    QString last;
    ReplyFields::ForEachValueElement(reply, [&](QXmlStreamReader &reader, const QString &value) {
        const QStringRef element = reader.name();
        if (element == name)
            last = value;
    });
    return last;
}

QByteArray UpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

} // namespace

/* Directory listings */

QStringList TDirectoryListing::GetPaths(int kind, bool withDirectory) const
{
    QString prefix;
    if (withDirectory) {
        prefix = path;
        if (!prefix.endsWith(QLatin1Char('\\')) && !prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('\\');
    }
    QStringList paths;
    for (const TEntry &entry : entries)
        if (entry.kind == kind)
            paths << prefix + entry.name;
    return paths;
}

/* Files */

TCommsManagerResult TCommsAPI::ReadFile(const QString &path, int retries)
{
    TCommsCommand command = Make(QStringLiteral("FR.cgi"));
    command.AddParameter(QStringLiteral("P"), path);
    command.SetRetries(retries);
    return SendCommandBlocking(command);
}

void TCommsAPI::ReadFileAsync(const QString &path, TCommsManagerCompleteCallback callback)
{
    TCommsCommand command = Make(QStringLiteral("FR.cgi"));
    command.AddParameter(QStringLiteral("P"), path);
    SendCommand(command, std::move(callback));
}

TCommsManagerResult TCommsAPI::RemoveFile(const QString &path)
{
    TCommsCommand command = Make(QStringLiteral("FO.cgi"));
    command.AddParameter(QString(), QStringLiteral("RM"));
    command.AddParameter(QStringLiteral("P"), path);
    return SendCommandBlocking(command);
}

TCommsManagerResult TCommsAPI::ListDirectory(const QString &path, TDirectoryListing &listing)
{
    TCommsCommand command = Make(QStringLiteral("FO.cgi"));
    command.AddParameter(QString(), QStringLiteral("LS"));
    command.AddParameter(QStringLiteral("P"), path);
    const TCommsManagerResult result = SendCommandBlocking(command);
    if (!result.IsSuccess())
        return result;
    TDirectoryListing read;
    QStringList directories;
    QStringList files;
    const QByteArray &page = result.GetData();
    ReplyFields::ForEachValueElement(page, [&](QXmlStreamReader &reader, const QString &value) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("LS"))
            read.path = value;
        else if (name == QLatin1String("dir"))
            directories << value;
        else if (name == QLatin1String("file"))
            files << value;
    });
    for (const QString &name : directories)
        read.entries.append({TDirectoryListing::Directory, name});
    for (const QString &name : files)
        read.entries.append({TDirectoryListing::File, name});
    listing = read;
    return result;
}

TCommsManagerResult TCommsAPI::WriteFile(const QString &path, const QByteArray &data, bool encrypt)
{
    QByteArray payload = data;
    if (encrypt && !EncryptDevicePayload(data, &payload))
        return TCommsManagerResult(false, QStringLiteral("Unable to encrypt file"));

    TCommsCommandLong upload(this);
    upload.startCommand.SetCommand(QStringLiteral("FW.cgi"));
    upload.startCommand.AddParameter(QStringLiteral("M"), QStringLiteral("s"));
    if (encrypt)
        upload.startCommand.AddParameter(QString(), QStringLiteral("E"));
    upload.startCommand.AddParameter(QStringLiteral("P"), path);
    upload.dataCommand.SetCommand(QStringLiteral("FW.cgi"));
    upload.dataCommand.AddParameter(QStringLiteral("M"), QStringLiteral("a"));
    upload.finishCommand.SetCommand(QStringLiteral("FW.cgi"));
    upload.finishCommand.AddParameter(QStringLiteral("M"), QStringLiteral("f"));
    upload.dataName = QStringLiteral("D");
    upload.data = TCommsCommand::PercentEncodeBytes(payload);
    upload.percentEncode = false;
    return SendCommandLongBlocking(upload);
}

TCommsManagerResult TCommsAPI::DownloadFile(const QString &devicePath, const QString &localPath)
{
    TCommsManagerResult result = ReadFile(devicePath, 0);
    if (!result.IsSuccess())
        return result;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        result.SetResult(false, QStringLiteral("Unable to save file"));
        return result;
    }
    file.write(result.GetData());
    file.close();
    return result;
}

/* User list */

TCommsManagerResult TCommsAPI::GetUserList(TUserList &list)
{
    TCommsManagerResult result = ReadFile(kUserListPath, 0);
    if (!result.IsSuccess())
        return result;
    // The device keeps the list as Latin-1 text.
    TUserList read;
    if (!read.FromText(QString::fromLatin1(UpToNul(result.GetData())))) {
        result.SetResult(false, QStringLiteral("Failed to parse user list"));
        return result;
    }
    list = read;
    return result;
}

TCommsManagerResult TCommsAPI::SetUserList(const TUserList &list, bool encrypt)
{
    return WriteFile(kUserListPath, list.ToText().toLatin1(), encrypt);
}

/* Messages */

TCommsManagerResult TCommsAPI::GetMessages(TDeviceMessages &messages)
{
    return ReadRecord(QStringLiteral("messages.cgi?readAll"), messages,
                      QStringLiteral("Failed to parse messages"));
}

void TCommsAPI::GetMessagesAsync(TCommsManagerCompleteCallback callback)
{
    SendCommand(Make(QStringLiteral("messages.cgi?readAll")), std::move(callback));
}

TCommsManagerResult TCommsAPI::SetDefaultMessages()
{
    return SendFixed(QStringLiteral("messages.cgi?defaultAll"));
}

void TCommsAPI::SetDefaultMessagesAsync(TCommsManagerCompleteCallback callback)
{
    SendCommand(Make(QStringLiteral("messages.cgi?defaultAll")), std::move(callback));
}

TCommsCommandLong TCommsAPI::MakeWriteMessageCommand(int index, const QString &text)
{
    TCommsCommandLong message(this);
    message.dataName = QStringLiteral("value");
    message.data = QString::fromUtf8(UpToNul(text.toLocal8Bit()));
    message.percentEncode = true;
    message.startCommand.SetCommand(QStringLiteral("messages.cgi"));
    message.startCommand.AddParameter(QStringLiteral("writeNoStart"), QString::number(index));
    message.dataCommand.SetCommand(QStringLiteral("messages.cgi"));
    message.dataCommand.AddParameter(QStringLiteral("writeNoAppend"), QString::number(index));
    return message;
}

TCommsManagerResult TCommsAPI::WriteMessage(int index, const QString &text)
{
    return SendCommandLongBlocking(MakeWriteMessageCommand(index, text));
}

void TCommsAPI::WriteMessageAsync(int index, const QString &text, TCommsManagerCompleteCallback callback)
{
    SendCommandLong(MakeWriteMessageCommand(index, text), std::move(callback));
}

TCommsManagerResult TCommsAPI::WriteMessages(const TDeviceMessages &messages)
{
    TCommsManagerResult result;
    for (int i = 0; i < TDeviceMessages::MessageCount(); ++i) {
        result = WriteMessage(i, messages.GetMessage(unsigned(i)));
        if (!result.IsSuccess())
            return result;
    }
    return result;
}

/* Login */

void TCommsAPI::SetLoginConstants(const TLoginAnswerConstants &factory, const TLoginAnswerConstants &password)
{
    std::lock_guard<std::mutex> lock(g_loginMutex);
    g_factoryConstants = factory;
    g_passwordConstants = password;
}

QString TCommsAPI::ParseGetKeyReply(const QByteArray &reply)
{
    return LastValueOf(reply, QLatin1String("getKey"));
}

QString TCommsAPI::ParseGetServerKeyReply(const QByteArray &reply)
{
    return LastValueOf(reply, QLatin1String("getServerKey"));
}

QString TCommsAPI::ParsePasswordReply(const QByteArray &reply)
{
    return LastValueOf(reply, QLatin1String("password"));
}

QString TCommsAPI::GetLoginKey()
{
    const TCommsManagerResult result = SendFixed(QStringLiteral("login.cgi?getKey"));
    return result.IsSuccess() ? ParseGetKeyReply(result.GetData()) : QString();
}

QString TCommsAPI::GetServerKey()
{
    const TCommsManagerResult result = SendFixed(QStringLiteral("login.cgi?getServerKey"));
    return result.IsSuccess() ? ParseGetServerKeyReply(result.GetData()) : QString();
}

int TCommsAPI::AccessLevelFromName(const QString &name)
{
    if (name == QLatin1String("factory"))
        return TCommsManagerSettings::AccessFactory;
    if (name == QLatin1String("basic"))
        return TCommsManagerSettings::AccessBasic;
    if (name == QLatin1String("distributor"))
        return TCommsManagerSettings::AccessDistributor;
    if (name == QLatin1String("service"))
        return TCommsManagerSettings::AccessService;
    return 0;
}

int TCommsAPI::SendLogin(const QString &answer, int accessLevel)
{
    TCommsCommand command = Make(QStringLiteral("login.cgi"));
    command.AddParameter(QString(), accessLevel == TCommsManagerSettings::AccessFactory
                                        ? QStringLiteral("factory")
                                        : QStringLiteral("hashed"));
    command.AddParameter(QStringLiteral("password"), answer);
    const TCommsManagerResult result = SendCommandBlocking(command);
    if (!result.IsSuccess())
        return 0;
    return AccessLevelFromName(ParsePasswordReply(result.GetData()));
}

bool TCommsAPI::Login()
{
    const QString key = GetLoginKey();
    if (key.isEmpty())
        return false;
    TLoginAnswerConstants factory;
    TLoginAnswerConstants password;
    {
        std::lock_guard<std::mutex> lock(g_loginMutex);
        factory = g_factoryConstants;
        password = g_passwordConstants;
    }
    const TCommsManagerSettings settings = GetConfig();
    const int level = settings.GetAccessLevel();
    const quint16 key16 = quint16(key.toInt(nullptr, 10));
    std::optional<quint16> answer;
    if (level == TCommsManagerSettings::AccessFactory)
        answer = MakeFactoryLoginAnswer(key16, factory);
    else
        answer = MakePasswordLoginAnswer(key16, quint16(settings.GetPassword().toInt(nullptr, 10)), password);
    // Without the device's constants there is no answer to give.
    if (!answer)
        return false;
    return SendLogin(QString::number(*answer), level) != 0;
}

} // namespace Quorvel
