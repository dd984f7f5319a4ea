// Server configuration dialog: the server's settings file grouped by topic
// (device server, web server, SMTP, event-log e-mails, units and limits,
// time zones, maintenance), checked on "Save", written back in one go.
//
// The dialog never talks to the running server; the tray window tells the
// administrator that a saved change needs a restart. Loading and saving each
// open their own settings object on the settings file. Secrets shown in the
// dialog are masked; the web password is never shown at all: its field stays
// empty and an empty field keeps the stored digest. What the dialog cannot
// show faithfully (a zone outside the list, a day count outside its box,
// recipients beyond the first invalid one, further web users) is kept as
// stored. GUI thread only.
#pragma once

#include "dbgui/editorbaseform.h"

#include <QDialog>
#include <QList>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;

namespace Quorvel {
struct TSMTPConfig;
struct TServerEventEmailConfig;
namespace Server {
class TQVSSettings;
namespace Controller {

class TQVSCServerConfigForm : public QDialog
{
    Q_OBJECT

public:
    explicit TQVSCServerConfigForm(QWidget *parent = nullptr);
    ~TQVSCServerConfigForm() override;

    /** True once the settings were written (the dialog then closed). */
    bool IsChanged() const { return m_changed; }

    /** Texts of the messages Save shows: 1 to 8 in check order, then the
     *  further checks (subject, ports, payload key). */
    static QString SaveMessage(int number);

    /** Closing with unsaved changes (Cancel, Escape, the close button)
     *  asks Save, Discard or Cancel first; Cancel is the default. */
    void reject() override;

public slots:
    void onClickedAddToAddress();
    void onClickedRemoveToAddress();
    void onClickedAddTimezone();
    void onClickedRemoveTimezone();
    void onClickedEmailEnable();
    void onClickedFollowUpEmailEnable();

private slots:
    void SaveSettings();
    void UnitChanged(int index);
    void UpdateWebAuthWarning();

private:
    struct TUi;
    /** A field that shows one plain key of the settings file (a Bool, Int,
     *  Port or Text row that is not a secret) through the widget's user
     *  property: a check box's check, a number box's value, a line's text. */
    struct TPlainField
    {
        QWidget *field;
        const char *key;
    };
    /** A day count (an Int row) as loaded: shown in its box (whose range
     *  grows to hold it) and written back unchanged unless the box was
     *  edited. */
    struct TDayCount
    {
        const char *key = nullptr;
        QSpinBox *box = nullptr;
        int stored = 0;
        bool edited = false;
    };

    void BuildUi();
    QGroupBox *BuildDeviceServerGroup();
    QGroupBox *BuildWebServerGroup();
    QGroupBox *BuildSmtpGroup();
    QGroupBox *BuildEventLogGroup();
    QGroupBox *BuildMiscGroup();
    QGroupBox *BuildMaintenanceGroup();
    void FillChoices();
    void ConnectFields();
    /** The fields loaded from their keys and saved to them as they stand:
     *  a plain key joins the dialog by its row here. */
    std::vector<TPlainField> PlainFields() const;
    void LoadSettings(TQVSSettings &settings);
    void LoadSecrets(TQVSSettings &settings);
    void LoadWebUsers(TQVSSettings &settings);
    /** False, after saying so, when the settings file exists but could not
     *  be taken in by settings: nothing may then be written over it. */
    bool SettingsFileReadable(TQVSSettings &settings);
    TSMTPConfig SmtpFromFields() const;
    TServerEventEmailConfig EventsFromFields() const;
    /** The SMTP field that is missing or malformed, in words; empty when
     *  all are usable. */
    QString SmtpProblem(const TSMTPConfig &smtp) const;
    /** Runs every check, showing each failure; true when all passed. */
    bool CheckFields(const TSMTPConfig &smtp, const TServerEventEmailConfig &events);
    void WriteServerSettings(TQVSSettings &settings) const;
    void WriteNotificationSettings(TQVSSettings &settings, const TSMTPConfig &smtp,
                                   const TServerEventEmailConfig &events) const;
    void WriteMaintenanceSettings(TQVSSettings &settings) const;
    void LoadDayCount(TDayCount &count, TQVSSettings &settings);
    int DayCountToSave(const TDayCount &count) const;
    void ChooseFile(QLineEdit *field, const QString &title);
    void AddAddressItem(const QString &address);

    std::unique_ptr<TUi> ui;
    bool m_changed = false;
    bool m_loading = false;
    bool m_sharedKeyUnreadable = false;
    bool m_smtpPasswordUnreadable = false;
    bool m_haveStoredWebUser = false;
    // Why the settings file cannot be read; empty when it can (or is absent).
    QString m_unreadableReason;
    // Every field's value as loaded (or last saved), to tell unsaved changes.
    TFieldValues m_shownValues;
    // The event-log recipient typed under its list, added on Enter and Save.
    TEntryFields *m_entryFields = nullptr;
    // Images, device logs, system event logs.
    std::array<TDayCount, 3> m_dayCounts;
};

} // namespace Controller
} // namespace Server
} // namespace Quorvel
