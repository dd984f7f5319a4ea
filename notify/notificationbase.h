// notificationbase - one notification that can deliver itself.
//
// Every notification the server sends (e-mails, HTTP alerts) derives from
// TNotificationBase and passes through the one TNotificationManager. An item
// is created without a QObject parent on the submitter's thread, handed to
// the manager, delivered by Send on the manager's worker thread and then
// deleted there. Send runs the whole delivery synchronously and must not
// rely on an event loop of the thread that created the item.
#pragma once

#include <QObject>
#include <QString>

namespace Quorvel {
namespace Server {

class TNotificationBase : public QObject
{
    Q_OBJECT

public:
    ~TNotificationBase() override = 0;

    /** Delivers the notification on the calling thread; true on success.
     *  May always write into error: on failure the reason, on success
     *  whatever the subclass reports (an e-mail "Sent Successfully"). */
    virtual bool Send(QString &error) = 0;

    /** Makes a Send running on another thread give up soon (and one not yet
     *  begun fail at once). Safe from any thread while the item exists. */
    virtual void Abort() {}

protected:
    TNotificationBase() = default;
};

} // namespace Server
} // namespace Quorvel
