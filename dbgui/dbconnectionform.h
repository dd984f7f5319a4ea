// Connection profile editor: edits the database connection profiles that the
// settings file keeps, as a list in memory owned by the caller (the database
// manager reads it before the dialog and writes it back afterwards). The
// editor never touches the settings file or a database. GUI thread only.
#pragma once

#include "dbgui/editorbaseform.h"
#include "foundation/sql/sqlsettings.h"

#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace Quorvel {

class TDBConnectionForm : public TEditorBaseForm
{
    Q_OBJECT

public:
    /** Edits profiles in place (not owned) and sorts them by name;
     *  defaultFolder starts the file dialog when no path is shown. */
    TDBConnectionForm(QWidget *parent, Database::TQKSQLSettingsList *profiles,
                      const QString &defaultFolder);
    ~TDBConnectionForm() override;

    /** Remembers the application's profile and adds it to the list when it is
     *  valid and no profile has its name (ignoring case). */
    void SetApplicationConnection(const Database::TQKSQLSettings &profile);

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    void LoadItem(const TEditorItem &item) override;
    void NewItem() override;
    void DuplicateItem(TEditorItem item) override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;
    TEditorItem InitialSelection() override;

private:
    /** Shows a profile's fields; the name is editable only for a new one. */
    void ShowProfile(const Database::TQKSQLSettings &profile);
    void OnTypeChanged(int index);
    void OnSelectClicked();
    /** The list index that item's id names, or -1. */
    int IndexOfItem(const TEditorItem &item) const;

    QPointer<QLineEdit> m_name;
    QPointer<QComboBox> m_type;
    QPointer<QLabel> m_databaseLabel;
    QPointer<QLineEdit> m_database;
    QPointer<QPushButton> m_select;
    QPointer<QLineEdit> m_address;
    QPointer<QSpinBox> m_port;
    QPointer<QLineEdit> m_user;
    QPointer<QLineEdit> m_password;
    Database::TQKSQLSettingsList *m_profiles;
    QString m_defaultFolder;
    Database::TQKSQLSettings m_applicationConnection;
};

} // namespace Quorvel
