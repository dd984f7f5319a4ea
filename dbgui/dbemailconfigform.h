// E-mail configuration editor: name, "To" and SMS recipients, subject,
// message and result limit (shown and entered in the configured unit,
// bounded by that unit's range and decimals). A subject with control
// characters is refused, since it becomes a mail header. GUI thread only;
// the database is borrowed for one modal run.
#pragma once

#include "data/deviceemailconfig.h"
#include "dbgui/recordeditorform.h"
#include "foundation/concentration.h"

#include <QList>
#include <QPair>
#include <QPointer>

class QDoubleSpinBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace Quorvel {

namespace Database {
class TQVDatabase;
}

class TDBEmailConfigForm : public TRecordEditorForm<Database::TDeviceEmailConfig>
{
    Q_OBJECT

public:
    TDBEmailConfigForm(QWidget *parent, Database::TQVDatabase *database, TUnitOfMeasure unit);
    ~TDBEmailConfigForm() override;

    void ShowConfig(const Database::TDeviceEmailConfig &config) override;

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;

private:
    /** Adds the entry's address to list when it is valid; otherwise shows
     *  invalidText and keeps the entry. */
    void AddAddress(QLineEdit *entry, QListWidget *list, const QString &invalidText);
    /** invalidText when the entry's address is not valid; empty otherwise. */
    static QString AddressProblem(const QLineEdit *entry, const QString &invalidText);

    QPointer<QLineEdit> m_name;
    QPointer<QListWidget> m_toList;
    QPointer<QLineEdit> m_toEntry;
    QPointer<QPushButton> m_addTo;
    QPointer<QPushButton> m_removeTo;
    QPointer<QListWidget> m_smsList;
    QPointer<QLineEdit> m_smsEntry;
    QPointer<QPushButton> m_addSms;
    QPointer<QPushButton> m_removeSms;
    QPointer<QLineEdit> m_subject;
    QPointer<QLineEdit> m_message;
    QPointer<QDoubleSpinBox> m_limit;
    TUnitOfMeasure m_unit;
};

/* Shared by the configuration editors */

/** True when text holds a control character (CR, LF, TAB, DEL...). */
bool HasControlCharacters(const QString &text);
/** Sets a limit box to the unit's decimals, step and range. */
void SetUpLimitBox(QDoubleSpinBox *box, TUnitOfMeasure unit);

} // namespace Quorvel
