// Window-message filter: ends the controller when the session asks it to
// close or quit, except while one of its dialogs is open or the tray menu's
// torn-off copy is on screen.
//
// The requests arrive as message numbers (Platform::TWindowMessageSource
// turns SIGTERM, SIGHUP and SIGINT into them); native events from the
// platform's event dispatcher pass through the same decision when they carry
// such a message. A request that is not taken is dropped, never queued.
// GUI thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>

class QMenu;

namespace Quorvel {
namespace Server {
namespace Controller {

class WindowsEventFilter : public QAbstractNativeEventFilter
{
public:
    /** menu: the tray icon's context menu (not owned, may be null). */
    explicit WindowsEventFilter(QMenu *menu);
    ~WindowsEventFilter() override;

    /** Whether a close or quit message ends the program (true at start). */
    bool quitOnClose = true;

    /** Quits the application and returns true when the message is taken. */
    bool HandleMessage(quint32 message);

    /** Reads the message number of a Windows MSG record; other event types
     *  are never taken. */
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

private:
    QPointer<QMenu> m_menu;
};

} // namespace Controller
} // namespace Server
} // namespace Quorvel
