// HTTP notification configuration item: a row of "NotificationConfig" (where
// and how an HTTP alert is sent: url, method, extra headers, body text,
// result limit, whether every test is sent), with the method names and the
// header text forms.
//
// Locations name the configuration their devices alert with; the HTTP
// notification sender reads it and the editors change it. Header values are
// kept as given and never logged here.
#pragma once

#include "data/itembase.h"
#include "foundation/concentration.h"

#include <QList>
#include <QPair>
#include <QString>

namespace Quorvel {
namespace Database {

/** The HTTP methods by index: 0 "POST", 1 "PUT", 2 "GET". Constant-initialised,
 *  so it is usable from any static initialiser. */
constexpr int NotificationMethodCount = 3;
extern const char *const NotificationMethodNames[NotificationMethodCount];

class TNotificationConfig : public TKeyedItem
{
public:
    typedef QPair<QString, QString> THeader;   // (name, value)
    typedef QList<THeader> THeaderList;

    enum eMethod { MethodPost = 0, MethodPut = 1, MethodGet = 2 };

    /** Table "NotificationConfig", id column "NotificationConfigID", key column "name". */
    TNotificationConfig();

    /** NotificationConfigID (empty below 0), name, url, method (its name),
     *  headers ("name: value" pairs joined with ","), message, resultLimit
     *  (value, blank, unit name), alwaysSend ("1"/"0"). */
    TQKSQLValueMap ToMap() const override;
    /** An unknown method text leaves the method as it was; parsed headers
     *  are appended behind those the item already holds; a limit without
     *  unit name is in unit 10. */
    bool FromMap(const TQKSQLValueMap &map) override;
    /** The url is not empty. */
    bool IsValid() const override;

    QString GetName() const { return m_key; }
    void SetName(const QString &name) { m_key = name; }
    QString GetUrl() const { return m_url; }
    void SetUrl(const QString &url) { m_url = url; }
    QString GetMessage() const { return m_message; }
    void SetMessage(const QString &message) { m_message = message; }
    TConcentration GetResultLimit() const { return m_resultLimit; }
    void SetResultLimit(const TConcentration &limit) { m_resultLimit = limit; }
    bool GetAlwaysSend() const { return m_alwaysSend; }
    void SetAlwaysSend(bool alwaysSend) { m_alwaysSend = alwaysSend; }

    /* Method */

    int GetMethod() const { return m_method; }
    /** Indices outside 0..2 are ignored, so the method is always one of
     *  the three. */
    void SetMethod(int method);
    /** Sets the index of the name that equals text ignoring case; any
     *  other text leaves the method unchanged. */
    void SetMethodFromString(const QString &text);
    QString GetMethodName() const { return GetMethodName(m_method); }
    /** The name at that index; the empty text outside 0..2. */
    static QString GetMethodName(int method);

    /* Headers */

    THeaderList GetHeaders() const { return m_headers; }
    void SetHeaders(const THeaderList &headers) { m_headers = headers; }
    /** Trimmed name, ": ", trimmed value. */
    static QString HeaderToString(const THeader &header);
    static QString MakeHeaderString(const QString &name, const QString &value);
    /** Name up to the first ":" and value after it (leading colons of
     *  either skipped), both trimmed; the value keeps later colons. Two
     *  empty texts when there is no colon or nothing after it. */
    static THeader HeaderFromString(const QString &text);
    static THeader ParseHeaderString(const QString &text) { return HeaderFromString(text); }

private:
    QString m_url;
    int m_method = MethodPost;
    THeaderList m_headers;
    QString m_message;
    TConcentration m_resultLimit;
    bool m_alwaysSend = false;
};

} // namespace Database
} // namespace Quorvel
