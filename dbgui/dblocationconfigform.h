// Location editor: the locations with their e-mail and HTTP notification
// configurations, time zone and default flag; at most one location is the
// default. A zone that is not among the selectable ids (the machine's own
// "Etc/UTC" for one) is offered as it is and kept on save, never replaced by
// another zone. GUI thread only; the database is borrowed for one modal run.
#pragma once

#include "data/locationconfig.h"
#include "dbgui/recordeditorform.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTimeZone>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace Quorvel {

namespace Database {
class TQVDatabase;
}

class TDBLocationConfigForm : public TRecordEditorForm<Database::TLocationConfig>
{
    Q_OBJECT

public:
    /** timezoneIds are the selectable zones in order; fallback is the zone
     *  of a location without a valid one. */
    TDBLocationConfigForm(QWidget *parent, Database::TQVDatabase *database,
                          const QStringList &timezoneIds, const QTimeZone &fallback);
    ~TDBLocationConfigForm() override;

    void ShowConfig(const Database::TLocationConfig &location) override;

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;

private:
    /** Selects the zone id, adding it to the list first when missing. */
    void SelectZone(const QByteArray &zoneId);
    static QString ItemText(const Database::TLocationConfig &location);

    QPointer<QLineEdit> m_name;
    QPointer<QComboBox> m_emailList;
    QPointer<QComboBox> m_httpList;
    QPointer<QComboBox> m_zoneList;
    QPointer<QCheckBox> m_default;
    QList<Database::TLocationConfig> m_locations;
    QStringList m_timezoneIds;
    QTimeZone m_fallback;
};

} // namespace Quorvel
