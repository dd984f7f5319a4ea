// HTTP notification configuration editor: name, URL, method, header fields,
// message template, result limit and Always Send. The template is kept
// exactly as typed (plain text, never interpreted as rich text); header
// names must be tokens, and a name or value with "," or a control character
// is refused when it is added, since the stored list separates headers with
// "," and a line break would add header lines of its own. GUI thread only;
// the database is borrowed for one modal run.
#pragma once

#include "data/notificationconfig.h"
#include "dbgui/recordeditorform.h"
#include "foundation/concentration.h"

#include <QList>
#include <QPair>
#include <QPointer>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTextEdit;

namespace Quorvel {

namespace Database {
class TQVDatabase;
}

class TDBHTTPConfigForm : public TRecordEditorForm<Database::TNotificationConfig>
{
    Q_OBJECT

public:
    TDBHTTPConfigForm(QWidget *parent, Database::TQVDatabase *database, TUnitOfMeasure unit);
    ~TDBHTTPConfigForm() override;

    void ShowConfig(const Database::TNotificationConfig &config) override;

    /** The reason a header cannot be added, empty when it can. */
    static QString CheckHeader(const QString &name, const QString &value);

protected:
    void BuildUi(QGridLayout *layout) override;
    QList<TEditorItem> FillItems() override;
    QString SaveItem(TEditorItem &item) override;
    QString DeleteItem(const TEditorItem &item) override;
    QString WindowTitle() override;

private:
    void OnAddHeader();
    void OnRemoveHeader();
    void OnHeaderDoubleClicked(QListWidgetItem *entry);

    QPointer<QLineEdit> m_name;
    QPointer<QListWidget> m_headerList;
    QPointer<QLineEdit> m_headerName;
    QPointer<QLineEdit> m_headerValue;
    QPointer<QPushButton> m_addHeader;
    QPointer<QPushButton> m_removeHeader;
    QPointer<QLineEdit> m_url;
    QPointer<QComboBox> m_method;
    QPointer<QTextEdit> m_message;
    QPointer<QDoubleSpinBox> m_limit;
    QPointer<QCheckBox> m_alwaysSend;
    TUnitOfMeasure m_unit;
};

} // namespace Quorvel
