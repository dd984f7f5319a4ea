// What the tray window takes from the database manager's library: running
// the database manager dialog and the application's fonts and style sheet.
// A build without that library gets a notice instead of the dialog and
// Qt's own look.
#pragma once

#include <memory>

class QWidget;

namespace Quorvel {
namespace Server {
class TQVSSettings;
namespace Controller {

/** Runs the database manager on settings with the banner logo; true when
 *  the application connection changed (the manager has then told the
 *  administrator that the server needs a restart). */
bool RunDatabaseManagerDialog(QWidget *parent, std::shared_ptr<TQVSSettings> settings);

/** Registers the bundled fonts and sets the application style sheet. */
void ApplyControllerFontsAndStyle();

} // namespace Controller
} // namespace Server
} // namespace Quorvel
