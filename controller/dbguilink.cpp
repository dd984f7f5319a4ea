#include "controller/dbguilink.h"

#include "foundation/datafolder.h"
#include "foundation/settings.h"

#include <QDir>
#include <QFile>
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

#ifdef QV_HAVE_DBGUI
namespace {

bool CheckFileReadable(const QString &path, QString *reason)
{
    QFile file(path);
    if (!file.exists() || file.open(QIODevice::ReadOnly))
        return true;
    *reason = file.errorString();
    return false;
}

} // namespace
#endif

bool RunDatabaseManagerDialog(QWidget *parent, std::shared_ptr<TQVSSettings> settings)
{
#ifdef QV_HAVE_DBGUI
    // The manager edits the connection profiles of the settings file: one
    // that exists but cannot be read is said so, never shown as defaults.
    const QString path = GetSettingsFilePath();
    QString reason;
    if (!CheckFileReadable(path, &reason)) {
        QMessageBox::critical(parent, QObject::tr("Manage Database"),
                              QObject::tr("The settings file %1 cannot be read (%2). The database manager "
                                          "needs it; nothing was changed.")
                                  .arg(QDir::toNativeSeparators(path), reason));
        return false;
    }
    return Database::RunDatabaseManager(parent, settings, Database::MakeProductBanner());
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
