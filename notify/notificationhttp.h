// HTTP alert: tells an outside web service about one device test record by
// sending a configured request (POST, PUT or GET to a configured URL with
// configured header lines) whose body is the configured message with its
// {{placeholders}} replaced by values of the record.
//
// The over-limit pass of a device session builds the alert on its own
// thread (the body is rendered there, once) and hands it to the
// notification manager; Send then runs on the manager's worker thread, with
// network objects of its own that live only for that call.
#pragma once

#include "data/logrow.h"
#include "data/notificationconfig.h"
#include "notify/notificationbase.h"

#include <QList>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <mutex>

class QNetworkReply;

namespace Quorvel {
namespace Server {

class TNotificationHTTP : public TNotificationBase
{
    Q_OBJECT

public:
    /** What a placeholder's value is computed from. */
    struct TParsingData
    {
        const Database::TNotificationConfig *config = nullptr;
        const TLogRow *logRow = nullptr;
        /** The device's zone, for a record that carries no UTC offset of its
         *  own; an invalid zone means the server's system zone. */
        QTimeZone deviceZone;
    };

    /** One placeholder: its name (matched ignoring case and surrounding
     *  blanks), what it stands for, and how its value is computed. */
    struct TPlaceholder
    {
        QString name;
        QString description;
        std::function<QString(const TParsingData &)> value;
    };

    /** How a value is written into the body, by the configured Content-Type. */
    enum eEscaping { EscapeNone, EscapeJson, EscapeForm };

    /** The bound of Send by default: the whole exchange, from connecting to
     *  the reply's end, whatever arrives meanwhile (a trickled head, body or
     *  chunk stream); past it the alert fails. */
    static constexpr int DefaultTransferTimeoutMs = 30000;

    /** Copies the configuration and renders the body; the record is not kept. */
    TNotificationHTTP(const TLogRow &row, const Database::TNotificationConfig &config,
                      const QTimeZone &deviceZone = QTimeZone());
    ~TNotificationHTTP() override;

    static std::unique_ptr<TNotificationHTTP> MakeHTTPAlert(const TLogRow &row,
                                                            const Database::TNotificationConfig &config,
                                                            const QTimeZone &deviceZone = QTimeZone());

    /** The configuration's message with every placeholder that has a value
     *  for this record replaced; unknown names, placeholders without a value
     *  and an unclosed "{{" stay as they are. Inserted values are escaped for
     *  the configured Content-Type and never searched again. */
    static QString ReplacePlaceholders(const TParsingData &data);

    /** The placeholder table, in the order the editors list it. */
    static const QList<TPlaceholder> &Placeholders();

    /** JSON string escaping for a Content-Type naming json, percent-encoding
     *  for application/x-www-form-urlencoded, else none. The last
     *  Content-Type header of the configuration counts. */
    static eEscaping EscapingFor(const Database::TNotificationConfig &config);
    static QString EscapeValue(const QString &value, eEscaping escaping);

    /** "PUT" for 1, "GET" for 2, "POST" for every other index. */
    static QString GetRequestMethod(int methodIndex);

    /** Sends the request and waits for its end. Success leaves an empty
     *  error text; any network or HTTP failure (4xx and 5xx included) and
     *  the exchange's bound give false and "HTTP Error: " with the reason. */
    bool Send(QString &error) override;
    /** Ends the request at once ("HTTP Error: sending stopped"). */
    void Abort() override;

    QString GetBody() const { return body; }
    const Database::TNotificationConfig &GetConfig() const { return config; }

    /** The bound of this alert's whole exchange (tests shorten it). */
    void SetTransferTimeout(int milliseconds) { transferTimeoutMs = milliseconds; }

private:
    Database::TNotificationConfig config;
    QString body;
    int transferTimeoutMs = DefaultTransferTimeoutMs;
    std::mutex abortMutex;           // guards the two below
    bool aborted = false;
    QNetworkReply *pending = nullptr; // the request Send waits for
};

} // namespace Server
} // namespace Quorvel
