// Test-log storage killed in the middle: a separate program stores a large
// log into a write-ahead-logging SQLite file and is killed with SIGKILL while
// its transaction is open; the file must hold nothing of that store, and the
// same store run again must store the log whole.
#include "tests/data/logstoretestsupport.h"
#include "tests/support/runprogram.h"

#include <QProcess>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace QvTest;

namespace {

const QString kSerial = QStringLiteral("12345678");

QString ChildProgram()
{
    return QStringLiteral(QV_BINARY_ROOT "/tools/logstorechild/qv_logstore_child");
}

QStringList ChildArguments(const QString &database, int first, int count, int pauseAfter)
{
    return {database, kSerial, QString::number(first), QString::number(count),
            QStringLiteral("10"), QString::number(pauseAfter)};
}

// The marker text the child's log gives for its last record.
std::string ChildMarker(int recordNo)
{
    const QDateTime when = QDateTime(QDate(2024, 3, 1), QTime(0, 0)).addSecs(60 * qint64(recordNo));
    return std::to_string(recordNo) + " " + when.date().toString(Qt::ISODate).toStdString() + " "
           + when.time().toString(QStringLiteral("HH:mm:ss")).toStdString();
}

} // namespace

TEST(DatabaseLogInterrupt, AddDeviceLog_KilledMidStoreLeavesNothingOfItAndTheSameStoreThenStoresItWhole)
{
    TLogStoreEnv store;
    store.AddDevice(kSerial);
    ASSERT_EQ(Value(store.Sql(), QStringLiteral("PRAGMA journal_mode")), "wal");
    const QString database = store.Env().Path(QStringLiteral("qvs.db"));

    QByteArray output;
    ASSERT_EQ(RunProgram(ChildProgram(), ChildArguments(database, 0, 100, 0), &output, 120000), 0)
        << output.toStdString();
    ASSERT_EQ(store.LogRows(kSerial), 100);
    const std::string oldMarker = store.Marker(kSerial);
    ASSERT_EQ(oldMarker, ChildMarker(99));

    QProcess child;
    child.start(ChildProgram(), ChildArguments(database, 100, 3000, 1000));
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray said;
    while (!said.contains("\n") && child.state() == QProcess::Running)
        if (child.waitForReadyRead(120000))
            said += child.readAllStandardOutput();
    ASSERT_TRUE(said.startsWith("storing ")) << said.toStdString()
                                             << child.readAllStandardError().toStdString();
    EXPECT_GE(said.mid(8).trimmed().toInt(), 1000);
    child.kill();  // SIGKILL
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    EXPECT_EQ(Value(store.Sql(), QStringLiteral("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(store.LogRows(kSerial), 100);
    EXPECT_EQ(store.Photos(), 10);
    EXPECT_EQ(store.Marker(kSerial), oldMarker);

    ASSERT_EQ(RunProgram(ChildProgram(), ChildArguments(database, 100, 3000, 0), &output, 300000), 0)
        << output.toStdString();
    EXPECT_EQ(store.LogRows(kSerial), 3100);
    EXPECT_EQ(store.Photos(), 310);
    EXPECT_EQ(store.RepeatedRows(), 0);
    EXPECT_EQ(store.Marker(kSerial), ChildMarker(3099));
    EXPECT_EQ(Value(store.Sql(), QStringLiteral("PRAGMA integrity_check")), "ok");
}
