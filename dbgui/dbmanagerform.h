// Database manager: the controller's dialog for the database connection
// profiles, the schema state and upgrade of the selected database, the
// application connection ("Use Selected") and the record editors.
//
// The dialog and its database object live on the GUI thread. Opening a
// connection and re-checking it run on one short-lived worker thread at a
// time while the GUI thread waits in an event loop (no busy wait) and
// animates a progress text; the GUI thread touches the database object only
// after joining that worker. The SQL layer keeps its connection handle, so a
// connection opened on the worker is used from the GUI thread by handle,
// never by name.
#pragma once

#include "foundation/sql/sqlsettings.h"

#include <QDialog>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Quorvel {

class TQVSettingsBase;

namespace Database {

class TQVDatabase;

class TDBManagerForm : public QDialog
{
    Q_OBJECT

public:
    /** The record editors the manager opens. */
    enum class eEditor {
        Devices,
        DeviceConfigs,
        LocationConfigs,
        EmailConfigs,
        HTTPNotificationConfigs
    };

    TDBManagerForm(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings);
    ~TDBManagerForm() override;

    /** The banner logo; call before exec. */
    void SetLogo(const QPixmap &logo);
    /** Builds the dialog, connects to the application's profile and runs. */
    int exec() override;
    /** "Use Selected" was pressed during this run. */
    bool IsConnectionChanged() const { return m_connectionChanged; }

    /** Opens profile on a worker thread into database while label (when
     *  given) shows "Connecting" with a growing row of dots; true when
     *  connected. */
    bool ConnectToDatabase(TQKSQLSettings profile, TQVDatabase *database, QLabel *label);
    /** Re-checks the current connection on a worker thread ("Checking
     *  Connection"); true when it is usable. */
    bool MakeSureConnectionIsOpen();
    /** Recomputes the labels and buttons from the database's schema state. */
    void UpdateStatus();
    /** Asks, then creates or upgrades the schema; true on success. */
    bool UpgradeDatabase();
    /** Refills the profile list, selects text (else the first profile) and
     *  connects to it. */
    void ReloadConnections(const QString &text);
    /** "Database Version <db>, Software Library Version <software>." */
    static QString MakeVersionText(int databaseVersion, int softwareVersion);

public slots:
    /** Connects to the profile at index and refreshes the state. */
    void ConnectionsIndexChanged(int index);

protected:
    /** May a database that the server marked restricted be managed. */
    virtual bool AllowsRestrictedDatabase() const;
    /** A new database object that is not connected yet. */
    virtual std::unique_ptr<TQVDatabase> CreateDatabase(std::shared_ptr<TQVSettingsBase> settings);
    /** Offer the e-mail and HTTP notification configuration editors. */
    virtual bool HasNotificationConfigs() const;
    /** Runs one record editor modally on the open database. */
    virtual void RunEditor(eEditor editor);

    TQVDatabase *GetDatabase() const { return m_database.get(); }
    std::shared_ptr<TQVSettingsBase> GetSettings() const { return m_settings; }

private:
    void BuildUi();
    void BuildManageButtons();
    /** Grows the dialog when its texts need more height. */
    void FitHeight();
    /** Runs work on a worker thread while label shows text with the dots;
     *  the GUI keeps processing events. */
    void WaitForWorker(const std::function<void()> &work, QLabel *label, const QString &text);
    void OnManageConnections();
    void OnUseSelected();
    void OnUpgrade();
    void OnManage(eEditor editor);

    QVBoxLayout *m_innerLayout = nullptr;
    QGridLayout *m_grid = nullptr;
    QPointer<QFrame> m_manageFrame;
    QPointer<QComboBox> m_connectionList;
    QPointer<QLabel> m_banner;
    QPointer<QLabel> m_applicationLabel;
    QPointer<QLabel> m_statusLabel;
    QPointer<QLabel> m_versionLabel;
    QPointer<QPushButton> m_upgradeButton;
    QPointer<QPushButton> m_useSelectedButton;
    std::shared_ptr<TQVSettingsBase> m_settings;
    bool m_connectionChanged = false;
    std::unique_ptr<TQVDatabase> m_database;
    QPixmap m_logo;
};

/** The manager of the server's database: allows a database the server has
 *  marked restricted and offers the notification configuration editors. */
class TQVSDBManagerForm : public TDBManagerForm
{
    Q_OBJECT

public:
    TQVSDBManagerForm(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings);

protected:
    bool AllowsRestrictedDatabase() const override;
    std::unique_ptr<TQVDatabase> CreateDatabase(std::shared_ptr<TQVSettingsBase> settings) override;
    bool HasNotificationConfigs() const override;
};

/** The banner of the product for the manager (SetLogo): the web client's
 *  own logo on a white tile, then the name, on the banner's blue. */
QPixmap MakeProductBanner();

/** Runs the server's database manager with the logo and, when the application
 *  connection was changed, tells the administrator that the server must be
 *  restarted. Returns whether it was changed. */
bool RunDatabaseManager(QWidget *parent, std::shared_ptr<TQVSettingsBase> settings,
                        const QPixmap &logo);

} // namespace Database
} // namespace Quorvel
