// HTML report base: the page head, the title with the logo and the image
// tags shared by the log report and the server status report.
//
// A report writes its document piece by piece through a writer function, the
// moment each piece is known, so an e-mail body streams into the SMTP
// client's buffer and a web reply into the HTTP engine without the page ever
// being assembled. Every value taken from a record, the options, the
// database or the server status is written HTML-escaped; only the report's
// own markup is written as it stands. A report object is used by one thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace Quorvel {
namespace Server {

class THTMLReport
{
public:
    /** How images appear in the page. */
    enum eImageMode {
        ImagesAsDataUri = 0,   // the bytes embedded as Base64 (web pages)
        ImagesAsContentId = 1  // "cid:" + name, the e-mail attachment of that name
        // any other value: no image tags at all
    };

    typedef std::function<void(const QString &)> TWriter;

    explicit THTMLReport(int imageMode) : imageMode(imageMode) {}
    virtual ~THTMLReport() = 0;

    /** Writes the whole document through writer, one call per piece. */
    virtual void WriteHTML(const TWriter &writer) = 0;

    int GetImageMode() const { return imageMode; }

    /** The image tag of the current mode: attributes, then src (data URI or
     *  content id), then the label as a bare word before " />"; an empty
     *  text in a mode without images. name and label are escaped. */
    QString MakeImageTag(const QString &name, const QByteArray &data, const QString &label,
                         const QString &attributes) const;

    /** "LogoWhite.png", also the name of the logo attachment of e-mails. */
    static QString GetLogoFileName();
    /** ":/resources/LogoWhite.png". */
    static QString GetLogoResourcePath();
    /** The logo's bytes; empty when the resource cannot be read. */
    static QByteArray ReadLogo();

    /** Text with &, <, > and " replaced by their entities. */
    static QString Escape(const QString &text);

protected:
    /** The page head and the title (the logo, or "Quorvel" as text when the
     *  logo cannot be read). */
    void WriteCommonStart(const TWriter &writer) const;
    /** "<tr><td>" label "</td><td>" escaped value "</td></tr>". */
    static void WriteRow(const TWriter &writer, const QString &label, const QString &value);
    /** " " and the offset as sign and four digits: 36000 gives " +1000". */
    static QString UtcOffsetText(int seconds);

    static const char *const PageHead;
    static const char *const PageEnd;

    int imageMode;
};

} // namespace Server
} // namespace Quorvel
