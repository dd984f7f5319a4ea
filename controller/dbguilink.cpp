#include "controller/dbguilink.h"

#include "foundation/datafolder.h"
#include "foundation/settings.h"

#include <QDir>
#include <QFile>
#include <QLabel>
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
    // The manager edits the connection profiles of the settings file: one
    // that exists but could not be taken in is said so, never shown as
    // defaults.
    QString reason = settings->LoadError();
    if (reason.isEmpty())
        TQVSSettings::CheckFileReadable(settings->fileName(), &reason); // a link put there since
    if (!reason.isEmpty()) {
        settings->DiscardChanges();
        QMessageBox::critical(parent, QObject::tr("Manage Database"),
                              QObject::tr("The settings file %1 cannot be read (%2). The database manager "
                                          "needs it; nothing was changed.")
                                  .arg(QDir::toNativeSeparators(settings->fileName()), reason));
        return false;
    }
    const bool changed = Database::RunDatabaseManager(parent, settings, Database::MakeProductBanner());
    // The connection profiles the manager kept reach the file now; one that
    // did not is said so, never left for a later write to drop unseen.
    // The save waits for another program saving the file (once, for a
    // bounded time): a window says so while it does, and only then.
    QLabel note(QObject::tr("Another program is saving the settings file: waiting up to %1 s for it before "
                            "saving the database connections...")
                    .arg((TQVSSettings::SaveWaitMs() + 999) / 1000));
    note.setObjectName(QStringLiteral("lSavingConnections"));
    note.setWindowTitle(QObject::tr("Manage Database"));
    note.setMargin(12);
    note.setWordWrap(true);
    note.setMinimumWidth(420);
    QString failure;
    const bool saved = settings->SyncToFile(&failure, [&note] {
        note.show();
        note.repaint();
    });
    note.hide();
    if (!saved) {
        QMessageBox::critical(parent, QObject::tr("Manage Database"),
                              QObject::tr("The database connections were not saved: %1.").arg(failure));
    }
    return changed;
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
