/*
 * Ends the application when a native Windows message calls for it, judged together with
 * quitOnClose and the menu's torn-off state.
 */
#include "controller/windowseventfilter.h"

#include "platform/windowmessages.h"

#include <QCoreApplication>
#include <QMenu>

namespace Quorvel {
namespace Server {
namespace Controller {

namespace {

// The leading fields of the Windows MSG record.
struct TNativeMessage
{
    // Order and widths must match MSG, since nativeEventFilter casts Qt's raw pointer to this
    // type.
    void *window;
    quint32 message;
};

} // namespace

WindowsEventFilter::WindowsEventFilter(QMenu *menu) : m_menu(menu) {}

WindowsEventFilter::~WindowsEventFilter() = default;

bool WindowsEventFilter::HandleMessage(quint32 message)
{
    // Without a menu this counts as not torn off.
    const bool tearOffVisible = m_menu && m_menu->isTearOffMenuVisible();
    if (!Platform::ShouldQuitOnMessage(message, quitOnClose, tearOffVisible))
        return false;
    // Only asks the event loop to exit, so control still reaches the return.
    QCoreApplication::quit();
    return true;
}

bool WindowsEventFilter::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    Q_UNUSED(result);
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    // True stops Qt from processing the message further; false lets it through.
    return HandleMessage(static_cast<const TNativeMessage *>(message)->message);
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
