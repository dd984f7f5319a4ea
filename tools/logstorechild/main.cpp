// qv_logstore_child: stores a generated device log through AddDeviceLog, as a
// separate process that a test can kill in the middle of the store.
//
//   qv_logstore_child <database> <serial> <first> <count> <photoEvery> <pauseAfter>
//
// Rows are numbered from first, each dated 2024-03-01 00:00 plus its record
// number in minutes (so every run gives a record the same identity), with a
// real JPEG in slot 0 of every photoEvery-th row (none for 0). With
// pauseAfter above 0 the program, once that many rows of this store are in
// the database (inside the still open transaction), prints "storing <n>" and
// waits to be killed. Otherwise it prints "stored" or "failed: <text>".
// Exit code 0 when stored, 1 when the store failed, 2 on a usage error.
#include "data/database.h"
#include "tests/support/fixedsettings.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

QByteArray MakeJpeg(int seed)
{
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(QColor((seed * 37) % 256, (seed * 91) % 256, (seed * 53) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

TDeviceLog MakeLog(const QString &serial, int first, int count, int photoEvery)
{
    const QDateTime base(QDate(2024, 3, 1), QTime(0, 0));
    TDeviceLog log(serial);
    for (int i = 0; i < count; ++i) {
        const int number = first + i;
        const QDateTime when = base.addSecs(60 * qint64(number));
        const bool photo = photoEvery > 0 && i % photoEvery == 0;
        const QString name = photo ? QStringLiteral("IMG%1.JPG").arg(number) : QString();
        TLogRow row;
        row.FromFields({QString::number(number % TLogRecordNo::RingSize), when.date().toString(Qt::ISODate),
                        when.time().toString(QStringLiteral("HH:mm:ss")), serial,
                        QStringLiteral("Normal Test"), QStringLiteral("Test Successful"),
                        QStringLiteral("0.000"), QStringLiteral("Ann"), QStringLiteral("Smith"), name,
                        QString(), QString()});
        if (photo)
            row.SetImage(0, TLogImage(name, MakeJpeg(number)));
        log.AppendRow(row);
    }
    return log;
}

qint64 NewestId(TQKSQLBase &backend)
{
    const TQKSQLResult result = backend.ExecFirst(QStringLiteral("SELECT MAX(DeviceLogsID) FROM DeviceLogs"));
    return result.IsOk() ? result.GetRecord().value(0).toLongLong() : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        std::fprintf(stderr, "usage: qv_logstore_child <database> <serial> <first> <count> <photoEvery> <pauseAfter>\n");
        return 2;
    }
    const int first = args[3].toInt();
    const int count = args[4].toInt();
    const int photoEvery = args[5].toInt();
    const int pauseAfter = args[6].toInt();

    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("Child"));
    profile.SetDatabaseName(args[1]);
    TQVDatabase db(std::make_shared<QvTest::TFixedSettings>(), profile);
    if (!db.IsOpen()) {
        std::printf("failed: cannot open %s\n", qPrintable(args[1]));
        return 1;
    }

    const TDeviceLog log = MakeLog(args[2], first, count, photoEvery);

    // The store processes pending events after every row and before every
    // photo slot; a zero timer runs then, inside the open transaction.
    QTimer probe;
    if (pauseAfter > 0) {
        const qint64 baseline = NewestId(*db.GetBackend());
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, [&db, baseline, pauseAfter]() {
            const qint64 stored = NewestId(*db.GetBackend()) - baseline;
            if (stored < pauseAfter)
                return;
            std::printf("storing %lld\n", static_cast<long long>(stored));
            std::fflush(stdout);
            for (;;)
                QThread::sleep(1);
        });
        probe.start();
    }

    const TQKSQLResult result = db.AddDeviceLog(log, false, true);
    probe.stop();
    if (!result.IsOk()) {
        std::printf("failed: %s\n", qPrintable(result.GetErrorText()));
        return 1;
    }
    std::printf("stored\n");
    return 0;
}
