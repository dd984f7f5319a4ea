// TLogPass: one pass of a device session over the device's test log.
//
// A pass reads the stored marker of the device's newest record, reads the
// next batch of records from the device after it, drops the rows the
// database holds already, reads the rows' photos, sends the over-limit
// alerts of the new rows and stores them. Everything a pass needs is handed
// to it: the session's device command client, the database (reads through
// the shared read connections; the store goes to the log writer when one
// runs), the settings, the session's clock and the alert senders; the
// device's zone and its diagnostics (which carry its newest record number)
// come with each pass.
//
// Alerts are sent once: a row whose alerts were sent but whose store
// failed is remembered (process-wide, so a reconnection sees it too) until
// a later pass stores it, and that pass sends nothing for it again.
//
// Threads: a pass runs on its session's connection thread; the set of
// alerted rows is guarded by its own mutex.
#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>

#include "comms/commsmanager.h"
#include "data/deviceemailconfig.h"
#include "data/logrow.h"
#include "data/notificationconfig.h"
#include "data/readpool.h"

namespace Quorvel {

class TCommsAPI;
class TDeviceLog;
class TDiagnostics;

namespace Server {

class TQVSSettings;

class TLogPass
{
public:
    /** Where the over-limit alerts of a pass go. Each sends one alert for
     *  one test record and waits for the outcome: false with the reason in
     *  the text when it was not sent. An empty member means the server's
     *  own sender (servermail.h). */
    struct TAlertSenders
    {
        std::function<bool(const TLogRow &, const Database::TNotificationConfig &, const QTimeZone &deviceZone,
                           QString *)>
            http;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, bool followUp, QString *)>
            email;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, QString *)> sms;
    };

    /** Records read from the device in one pass at most. */
    static constexpr int kBatchSize = 20;

    /** What a pass found and did. */
    struct TOutcome
    {
        /** The device's part: a failed read or photo read. A failed store is
         *  the database's error (reported as such) and leaves it a success. */
        TCommsManagerResult result{true, QString()};
        int newRows = 0;     // rows the database did not hold yet
        bool stored = true;  // false when the new rows could not be stored
    };

    TLogPass(TCommsAPI &device, Database::TPooledDatabase database, std::shared_ptr<TQVSSettings> settings,
             std::function<QDateTime()> clock, TAlertSenders senders);

    /** Runs one pass for the device whose diagnostics were read last; the
     *  alert configurations are those of deviceSerial. */
    TOutcome Run(const TDiagnostics &diagnostics, const QString &deviceSerial, const QTimeZone &deviceZone);

private:
    void ReportGivenUpPhotos(const QString &serial);
    void SendOverLimitAlerts(const TDeviceLog &log, const Database::TDeviceEmailConfigFull &email,
                             const Database::TNotificationConfig &http, const QTimeZone &deviceZone);
    void ForgetAlerted(const TDeviceLog &stored);

    TCommsAPI &m_device;
    Database::TPooledDatabase m_database;
    std::shared_ptr<TQVSSettings> m_settings;
    std::function<QDateTime()> m_now;
    TAlertSenders m_send;
};

} // namespace Server
} // namespace Quorvel
