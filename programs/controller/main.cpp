// QuorvelServerController: the administrator's tray program.
#include "controller/mainwindow.h"
#include "platform/systemfunctions.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    // The server going away while the controller writes to it is a failed
    // request, and a file at its size limit a failed write, never the
    // controller's end.
    Quorvel::Platform::IgnorePeerAndLimitSignals();
    QApplication app(argc, argv);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QMessageBox::critical(nullptr, QObject::tr("Systray"),
                              QObject::tr("I couldn't detect any system tray on this system."));
        return 1;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    Quorvel::Server::Controller::MainWindow window;
    window.show();
    return app.exec();
}
