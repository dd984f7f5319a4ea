#include "controller/dbguilink.h"

#include "foundation/settings.h"

#include <QMessageBox>
#include <QPixmap>

#if __has_include("dbgui/dbmanagerform.h")
#include "dbgui/dbmanagerform.h"
#include "dbgui/guiutils.h"
#define QV_HAVE_DBGUI 1
#endif

namespace Quorvel {
namespace Server {
namespace Controller {

bool RunDatabaseManagerDialog(QWidget *parent, std::shared_ptr<TQVSSettings> settings)
{
#ifdef QV_HAVE_DBGUI
    return Database::RunDatabaseManager(parent, settings, QPixmap(QStringLiteral(":/resources/QuorvelLogo.png")));
#else
    Q_UNUSED(settings);
    QMessageBox::information(parent, QObject::tr("Manage Database"),
                             QObject::tr("The database manager is not part of this build."));
    return false;
#endif
}

void ApplyControllerFontsAndStyle()
{
#ifdef QV_HAVE_DBGUI
    ApplyFontsAndStyle(false);
#endif
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
