#include "notify/htmlreport.h"

#include "foundation/ctoolkit/strbuf.h"

#include <QFile>

// The resource file is compiled into this static library; it must be
// registered by name from the global namespace before the first read.
static void InitNotifyResources()
{
    Q_INIT_RESOURCE(notifyresources);
}

namespace Quorvel {
namespace Server {

// The page text is part of what mail clients and the web client show; the
// two blanks after each opening brace are as the reports have always had them.
const char *const THTMLReport::PageHead =
    "<!DOCTYPE html><html><head><style>.myClass {  font-family: Helvetica, Tahoma, Geneva, "
    "sans-serif;}table.myClass td {  padding: 0px 20px 6px 0px;}</style></head><body "
    "style=\"width:510; margin-left:20px;margin-top:20px;\" class=\"myClass\"><div>";
const char *const THTMLReport::PageEnd = "</div></body></html>";

THTMLReport::~THTMLReport() = default;

QString THTMLReport::Escape(const QString &text)
{
    return text.toHtmlEscaped();
}

QString THTMLReport::MakeImageTag(const QString &name, const QByteArray &data,
                                  const QString &label, const QString &attributes) const
{
    QString source;
    if (imageMode == ImagesAsDataUri)
        source = QStringLiteral("data:image;base64,") + QString::fromLatin1(data.toBase64());
    else if (imageMode == ImagesAsContentId)
        source = QStringLiteral("cid:") + Escape(name);
    else
        return QString();
    return QStringLiteral("<img ") + attributes + QStringLiteral(" src=\"") + source
           + QStringLiteral("\" ") + Escape(label) + QStringLiteral(" />");
}

QString THTMLReport::GetLogoFileName()
{
    return QStringLiteral("LogoWhite.png");
}

QString THTMLReport::GetLogoResourcePath()
{
    return QStringLiteral(":/resources/") + GetLogoFileName();
}

QByteArray THTMLReport::ReadLogo()
{
    static const bool registered = (InitNotifyResources(), true);
    Q_UNUSED(registered);
    QFile file(GetLogoResourcePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void THTMLReport::WriteCommonStart(const TWriter &writer) const
{
    writer(QString::fromLatin1(PageHead));
    const QByteArray logo = ReadLogo();
    if (logo.isEmpty()) {
        writer(QStringLiteral("<h1>Quorvel</h1>"));
        return;
    }
    writer(QStringLiteral("<h1>"));
    writer(MakeImageTag(GetLogoFileName(), logo, QStringLiteral("Quorvel"), QString()));
    writer(QStringLiteral("</h1>"));
}

void THTMLReport::WriteRow(const TWriter &writer, const QString &label, const QString &value)
{
    writer(QStringLiteral("<tr><td>") + label + QStringLiteral("</td><td>") + Escape(value)
           + QStringLiteral("</td></tr>"));
}

QString THTMLReport::UtcOffsetText(int seconds)
{
    char storage[16];
    TQK_StrBuf buffer;
    StrBuf_Init(&buffer, storage, sizeof storage);
    StrBuf_AppendUtcOffset(&buffer, seconds);
    return QStringLiteral(" ") + QString::fromLatin1(storage);
}

} // namespace Server
} // namespace Quorvel
