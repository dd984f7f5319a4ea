// Helpers of the test-log storage tests: real JPEG photos, log rows as a
// device gives them, a version-14 SQLite database with devices, and reads of
// what the tables hold.
#pragma once

#include "data/database.h"
#include "data/devicelog.h"
#include "tests/support/testdatabase.h"

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace QvTest {

/** A small real JPEG; each seed gives other bytes. */
inline QByteArray MakeJpeg(int seed)
{
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(QColor((seed * 37) % 256, (seed * 91) % 256, (seed * 53) % 256));
    image.setPixel(seed % 24, (seed / 24) % 16, qRgb(255 - seed % 256, 0, 0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

struct TRowValues
{
    int recordNo = -1;
    QDateTime when;            // the device's own date and time
    QString type = QStringLiteral("Normal Test");
    QString result = QStringLiteral("0.000");
    QString firstName = QStringLiteral("Ann");
    QString lastName = QStringLiteral("Smith");
    int photoSlots = 0;        // bit n: a photo in slot n
};

/** A validated row as the device log reader makes it (ISO date and time,
 *  photo names in the columns of the photos it has). */
inline Quorvel::TLogRow MakeRow(const QString &serial, const TRowValues &values)
{
    Quorvel::TLogRow row;
    QStringList names;
    for (int slot = 0; slot < 3; ++slot)
        names << ((values.photoSlots & (1 << slot))
                      ? QStringLiteral("IMG%1_%2.JPG").arg(values.recordNo).arg(slot)
                      : QString());
    const QStringList fields = {QString::number(values.recordNo),
                                values.when.date().toString(Qt::ISODate),
                                values.when.time().toString(QStringLiteral("HH:mm:ss")),
                                serial,
                                values.type,
                                QStringLiteral("Test Successful"),
                                values.result,
                                values.firstName,
                                values.lastName,
                                names[0],
                                names[1],
                                names[2]};
    row.FromFields(fields);
    for (int slot = 0; slot < 3; ++slot) {
        if (values.photoSlots & (1 << slot))
            row.SetImage(slot, Quorvel::TLogImage(names[slot], MakeJpeg(values.recordNo * 3 + slot)));
    }
    return row;
}

/** count rows numbered from first (wrapping at the ring's end), one minute
 *  apart from start; a photo in slot 0 on every photoEvery-th row (none for
 *  0). */
inline Quorvel::TDeviceLog MakeLog(const QString &serial, int first, int count,
                                   const QDateTime &start, int photoEvery = 0)
{
    Quorvel::TDeviceLog log(serial);
    int number = first;
    for (int i = 0; i < count; ++i) {
        TRowValues values;
        values.recordNo = number;
        values.when = start.addSecs(60 * i);
        values.photoSlots = (photoEvery > 0 && i % photoEvery == 0) ? 1 : 0;
        log.AppendRow(MakeRow(serial, values));
        number = Quorvel::TLogRecordNo::Next(number);
    }
    return log;
}

/** A row's marker as TLogStoreEnv::Marker shows it. */
inline std::string MarkerText(const Quorvel::TLogRow &row)
{
    return (QString::number(row.GetRecordNo()) + QLatin1Char(' ') + row.GetDateText() + QLatin1Char(' ')
            + row.GetTimeText())
        .toStdString();
}

/** A version-14 SQLite database of the scratch environment with devices. */
class TLogStoreEnv
{
public:
    explicit TLogStoreEnv(const QByteArray &zoneId = "Africa/Lagos") : m_env(zoneId)
    {
        m_db = m_env.Open();
        const Quorvel::Database::TQKSQLResult init = m_db->Initialise(true);
        EXPECT_TRUE(init.IsOk()) << init.GetErrorText().toStdString();
    }

    TTestDatabase &Db() { return *m_db; }
    Quorvel::Database::TQKSQLBase &Sql() { return *m_db->GetBackend(); }
    TDatabaseTestEnv &Env() { return m_env; }

    qint64 AddDevice(const QString &serial)
    {
        RunSql(Sql(), QStringLiteral("INSERT INTO Devices (serial, connected) VALUES (?, 0)"), {serial});
        return std::stoll(Value(Sql(), QStringLiteral("SELECT DevicesID FROM Devices WHERE serial = ?"),
                                {serial}));
    }

    int Count(const QString &statement, const QVariantList &values = QVariantList())
    {
        return std::stoi(Value(Sql(), statement, values));
    }
    int LogRows(const QString &serial)
    {
        return Count(QStringLiteral("SELECT COUNT(*) FROM DeviceLogs WHERE serial = ?"), {serial});
    }
    int Photos()
    {
        return Count(QStringLiteral("SELECT COUNT(*) FROM DeviceImages"));
    }
    /** Rows stored more than once (same device, record number, date and time). */
    int RepeatedRows()
    {
        return Count(QStringLiteral(
            "SELECT COUNT(*) FROM (SELECT 1 FROM DeviceLogs GROUP BY DevicesID, recordNo, date, "
            "time HAVING COUNT(*) > 1)"));
    }
    /** The stored marker text of a device as "recordNo date time", or
     *  "<none>" when the column is empty. */
    std::string Marker(const QString &serial)
    {
        const std::string text = Value(
            Sql(), QStringLiteral("SELECT lastLogRecord FROM Devices WHERE serial = ?"), {serial});
        if (text == "<null>" || text.empty())
            return "<none>";
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        return (QString::number(o.value(QStringLiteral("recordNo")).toInt()) + QLatin1Char(' ')
                + o.value(QStringLiteral("date")).toString() + QLatin1Char(' ')
                + o.value(QStringLiteral("time")).toString())
            .toStdString();
    }

private:
    TDatabaseTestEnv m_env;
    std::unique_ptr<TTestDatabase> m_db;
};

} // namespace QvTest
