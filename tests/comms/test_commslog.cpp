// Test-log download from the simulated device into a real SQLite file: the
// resume arithmetic, batches, the full ring with photos, wrap-around, drops
// and clock offsets, photo failures, the SD-card service logs, and rows that
// reach the database by both roads.
#include "comms/commsapi.h"
#include "tests/comms/commstestsupport.h"
#include "tests/data/logstoretestsupport.h"
#include "tests/support/testimages.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace Quorvel;

namespace {

constexpr int kStoreWithPhotos = TCommsAPI::LogStore | TCommsAPI::LogPhotos;

/** A database with the device's row and a simulated device connected to a
 *  client; the sim starts after the scratch environment fixed the zone. */
struct TLogFixture {
    // Declared before the device, so it is built first and destroyed last: the client is gone
    // before the database it writes to.
    QvTest::TLogStoreEnv store;
    QvTest::TSimDeviceSession device;
    QString serial;

    // Returns false when the simulator does not start, before anything is added to the database.
    // The device row is created under the serial the simulator reports, so log rows and device
    // match.
    bool Start(const QStringList &extra = {})
    {
        QvTest::InstallCorruptJpegHandler();
        if (!device.Start(extra))
            return false;
        serial = device.sim.Serial();
        store.AddDevice(serial);
        return true;
    }
    // Reads the device's current log positions and also hands its firmware version to the client.
    // The check is non-fatal, so after a failed read the caller still gets whatever the object
    // holds.
    TDiagnostics Diagnostics()
    {
        TDiagnostics diagnostics;
        EXPECT_TRUE(device.api->GetDiagnostics(diagnostics).IsSuccess());
        device.api->SetFirmwareVersion(diagnostics.GetFirmware());
        return diagnostics;
    }
    // One complete download pass. Fresh diagnostics are fetched each time, because the log
    // positions in an older copy would hide records added since. The new rows are copied out on
    // failure too, if the caller asked for them.
    TCommsManagerResult Sync(int options = kStoreWithPhotos, TDeviceLog *rows = nullptr)
    {
        TDeviceLog newRows;
        const TCommsManagerResult result =
            device.api->SyncInternalLogToDatabase(&store.Db(), Diagnostics(), newRows, options, nullptr);
        if (rows)
            *rows = newRows;
        return result;
    }
    // Waits until the client has noticed the drop before connecting, since it could otherwise
    // still count the old link as open. A failed assertion here returns from this helper alone,
    // and the calling test carries on.
    void Reconnect()
    {
        ASSERT_TRUE(QvTest::WaitUntil([&] { return !device.api->IsConnected(); }));
        ASSERT_TRUE(QvTest::ConnectTo(*device.api, device.sim.Port()));
    }
    // Cuts the number out of the state line: what follows "count=" up to the next space. A line
    // without that field gives 0.
    int DeviceCount()
    {
        const QString state = device.sim.Ok(QStringLiteral("state #0"));
        return state.section(QStringLiteral("count="), 1).section(QLatin1Char(' '), 0, 0).toInt();
    }
    // Matches plain substrings in the requests recorded since the last clear, so the text must be
    // given in its encoded form.
    QStringList RequestsContaining(const QString &text)
    {
        return device.sim.Requests().filter(text);
    }
};

// Builds diagnostics through the same XML parser that real replies go through, so the arithmetic
// tests need no device.
TDiagnostics DiagnosticsOf(int logRecord, int oldest, const char *firmware)
{
    TDiagnostics d;
    d.FromXml(QStringLiteral("<diagnostics.cgi><Serial value=\"10000001\"/><LogRecord value=\"%1\"/>"
                             "<LogOldest value=\"%2\"/><Firmware value=\"%3\"/><success value=\"1\"/></diagnostics.cgi>")
                  .arg(logRecord)
                  .arg(oldest)
                  .arg(QLatin1String(firmware))
                  .toUtf8());
    return d;
}

} // namespace

TEST(CommsLogArithmetic, TotalsAndBatchSizes)
{
    // The ring has 7696 places. From 7690 there are 6 records to the end and 10 more from zero,
    // which makes 16. Without a wrap it is a plain difference: 30 - 20 = 10.
    EXPECT_EQ(TCommsAPI::InternalLogTotal(TLogRecordNo(7690), DiagnosticsOf(10, 0, "1.08.00")), 16);
    EXPECT_EQ(TCommsAPI::InternalLogTotal(TLogRecordNo(20), DiagnosticsOf(30, 0, "1.08.00")), 10);
    // Without a resume point the whole log is counted. An oldest record of 0 gives the write
    // position, 1500, while an oldest record of 12 gives 7695, one less than the ring holds.
    EXPECT_EQ(TCommsAPI::InternalLogTotal(TLogRecordNo(), DiagnosticsOf(1500, 0, "1.08.00")), 1500);
    EXPECT_EQ(TCommsAPI::InternalLogTotal(TLogRecordNo(), DiagnosticsOf(1500, 12, "1.08.00")), 7695);
    // Totals below 100 are read 5 at a time, below 1000 in 25s, and from 1000 on in 250s. Both
    // version spellings, "1.08.00" and "1.0800", qualify for batches. An older or empty version
    // gives -1, which means no batching.
    struct Case {
        int total;
        const char *firmware;
        int size;
    } cases[] = {{16, "1.08.00", 5},  {99, "1.0800", 5},    {100, "1.08.00", 25}, {999, "1.0900", 25},
                 {1000, "1.08.00", 250}, {1500, "1.08.00", 250}, {16, "1.07.00", -1}, {5000, "", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(TCommsAPI::InternalLogBatchSize(c.total, QLatin1String(c.firmware)), c.size)
            << c.total << " " << c.firmware;
}

TEST(CommsLogArithmetic, ServiceLogFileOrder)
{
    TDirectoryListing folder;
    folder.path = QStringLiteral("sd:\\SVCLOGS\\2023");
    // Deliberately out of order, so that the sorted result below cannot come from the input order.
    for (const char *name : {"2023_120.CSV", "2023_007.CSV", "2023_040.CSV", "2022_300.CSV"})
        folder.entries.append({TDirectoryListing::File, QLatin1String(name)});
    // Day 40 itself is included, while day 7 and the file of the previous year fall before the
    // starting point.
    EXPECT_EQ(TCommsAPI::GetServiceLogFiles(folder, 2023, 40),
              (QStringList{QStringLiteral("sd:\\SVCLOGS\\2023\\2023_040.CSV"),
                           QStringLiteral("sd:\\SVCLOGS\\2023\\2023_120.CSV")}));
    // With -1 for year and day there is no starting point, and all four files are returned.
    EXPECT_EQ(TCommsAPI::GetServiceLogFiles(folder, -1, -1).size(), 4);
    // The later year does not push a file back: day 7 of 2023 sorts ahead of day 40 of 2022.
    EXPECT_TRUE(TCommsAPI::CompareServiceLogFileNames(QStringLiteral("2023_007.CSV"), QStringLiteral("2022_040.CSV")));
}

TEST(CommsLog, MarkerAtTheRingEndResumesAtZeroAndAnUpToDateLogAsksOnlyTheMarker)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    // Starting at 7680, the 16 records fill places 7680 to 7695, the last of the ring, and the
    // next write position wraps to 0.
    f.device.sim.Ok(QStringLiteral("log #0 reset 7680"));
    f.device.sim.Ok(QStringLiteral("log #0 add 16"));
    ASSERT_TRUE(f.Sync().IsSuccess());
    EXPECT_EQ(f.store.LogRows(f.serial), 16);
    // The marker is at 7695, so the resume point is the place after it modulo the ring size: 0,
    // not 7696.
    EXPECT_EQ(f.device.api->FindInternalLogResumePoint(&f.store.Db(), f.serial).Get(), 0);

    const TDiagnostics diagnostics = f.Diagnostics();
    ASSERT_EQ(diagnostics.GetLogRecord(), 0);
    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    TDeviceLog rows;
    ASSERT_TRUE(f.device.api->AddInternalLogsToDatabase(&f.store.Db(), diagnostics, rows, 20, 0xFFEE).IsSuccess());
    EXPECT_EQ(rows.GetRowCount(), 0);
    // The one request rereads the record at the marker. It is still the stored one and the resume
    // point equals the write position, so nothing else needs fetching.
    EXPECT_EQ(f.device.sim.Requests(),
              QStringList{QStringLiteral("/log.cgi?downloadInternal&initial=7695&size=1&showIndex")});
}

TEST(CommsLog, WrappedResumeFetchesSixteenRecordsInBatchesOfFive)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("log #0 reset 7680"));
    f.device.sim.Ok(QStringLiteral("log #0 add 10"));
    ASSERT_TRUE(f.Sync().IsSuccess());
    // The first ten records ended at 7689. The next 16 take places 7690 to 7695 and then 0 to 9,
    // which leaves the write position at 10.
    f.device.sim.Ok(QStringLiteral("log #0 add 16"));
    ASSERT_EQ(f.Diagnostics().GetLogRecord(), 10);
    ASSERT_EQ(f.device.api->FindInternalLogResumePoint(&f.store.Db(), f.serial).Get(), 7690);

    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    QList<QPair<int, int>> progress;
    TDeviceLog rows;
    const TCommsManagerResult result = f.device.api->SyncInternalLogToDatabase(
        &f.store.Db(), f.Diagnostics(), rows, kStoreWithPhotos,
        [&progress](int done, int total, bool &) { progress.append({done, total}); });
    ASSERT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    EXPECT_EQ(rows.GetRowCount(), 16);
    const QStringList batches = f.RequestsContaining(QStringLiteral("size=5&"));
    // Sixteen records in fives take four requests bringing 5, 5, 5 and 1. The last one asks for 5
    // as well, and the single-record marker check is not matched by this filter.
    EXPECT_EQ(batches.size(), 4);
    EXPECT_TRUE(batches.first().startsWith(QStringLiteral("/log.cgi?downloadInternal&initial=7690&size=5&showIndex")));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), qMakePair(16, 16));
    // The 10 rows of the first pass plus the 16 of the second.
    EXPECT_EQ(f.store.LogRows(f.serial), 26);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
}

TEST(CommsLog, OlderFirmwareAsksForTheWholeLogAtOnce)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start({QStringLiteral("--firmware"), QStringLiteral("1.07.00")}));
    f.device.sim.Ok(QStringLiteral("log #0 add 30 photos=10"));
    QList<QPair<int, int>> progress;
    TDeviceLog rows;
    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    ASSERT_TRUE(f.device.api
                    ->SyncInternalLogToDatabase(&f.store.Db(), f.Diagnostics(), rows, kStoreWithPhotos,
                                                [&progress](int done, int total, bool &) { progress.append({done, total}); })
                    .IsSuccess());
    // Progress is reported once, with -1 as the total, because a whole-log request gives no count
    // in advance.
    EXPECT_EQ(progress, (QList<QPair<int, int>>{{0, -1}}));
    EXPECT_EQ(f.RequestsContaining(QStringLiteral("downloadInternal&initial=-1&size=-1")).size(), 1);
    // The flat photo layout of this firmware.
    EXPECT_EQ(f.RequestsContaining(QStringLiteral("FR.cgi?P=sd%3A%2FIMAGES%2FIM0000")).size(), 3);
    EXPECT_EQ(f.store.LogRows(f.serial), 30);
    EXPECT_EQ(f.store.Photos(), 3);
}

TEST(CommsLog, FullRingWithPhotosIsStoredOnce)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("log #0 reset 100"));
    // Exactly one full ring: the write position comes round to 100 again, so start and end
    // coincide and position alone cannot tell a full log from an empty one.
    f.device.sim.Ok(QStringLiteral("log #0 add 7696 photos=10"));
    ASSERT_EQ(f.DeviceCount(), 7696);
    const TCommsManagerResult result = f.Sync();
    ASSERT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    EXPECT_EQ(f.store.LogRows(f.serial), 7696);
    // One photo for every ten records, rounded down: 7696 / 10 gives 769.
    EXPECT_EQ(f.store.Photos(), 769);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
    // The newest record lies just before the write position of 100, so the marker starts with
    // place 99.
    EXPECT_EQ(f.store.Marker(f.serial).substr(0, 3), "99 ");

    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    ASSERT_TRUE(f.Sync().IsSuccess());
    // The marker check is the single download request. Reading the full ring again would show up
    // here as many more.
    EXPECT_EQ(f.RequestsContaining(QStringLiteral("downloadInternal")).size(), 1);
    EXPECT_EQ(f.store.LogRows(f.serial), 7696);
}

TEST(CommsLog, RingThatWrappedWhileAwayStoresEveryRecordStillThereOnce)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("log #0 add 100"));
    ASSERT_TRUE(f.Sync().IsSuccess());
    ASSERT_EQ(f.store.LogRows(f.serial), 100);
    // 7700 more records: the ring keeps the newest 7696, so the stored
    // marker's record and the first 4 new ones are gone before the next
    // pass, which finds the position unknown.
    f.device.sim.Ok(QStringLiteral("log #0 add 7700"));
    // An invalid resume point makes the next pass read everything the ring still holds, instead of
    // continuing from a place that now contains a different record.
    EXPECT_FALSE(f.device.api->FindInternalLogResumePoint(&f.store.Db(), f.serial).IsValid());
    const TCommsManagerResult result = f.Sync();
    ASSERT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    // The 100 rows stored earlier stay in the database although the device has overwritten them.
    EXPECT_EQ(f.store.LogRows(f.serial), 100 + 7696);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
}

TEST(CommsLog, DropsAndReconnectionsLoseNothingAndStoreNothingTwice)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("log #0 add 60 photos=4"));
    f.device.api->GetEthernetTransport()->SetReplyTimeout(2000);

    // The fault breaks the link during the first log download, when no marker exists yet and the
    // request therefore starts at -1.
    f.device.sim.Ok(QStringLiteral("set all fault=dropmid:downloadInternal&initial=-1"));
    EXPECT_FALSE(f.Sync().IsSuccess());
    f.Reconnect();
    // Now the log records arrive and the link breaks while a photo file is being read. The test
    // does not clear the fault, yet the following pass has to succeed, so one drop uses it up.
    f.device.sim.Ok(QStringLiteral("set all fault=dropmid:FR.cgi"));
    EXPECT_FALSE(f.Sync().IsSuccess());
    f.Reconnect();
    ASSERT_TRUE(f.Sync().IsSuccess());
    // The same records read again after a reconnection change nothing.
    f.device.sim.Ok(QStringLiteral("drop #0"));
    f.Reconnect();
    ASSERT_TRUE(f.Sync().IsSuccess());
    EXPECT_EQ(f.store.LogRows(f.serial), 60);
    // Every fourth of the 60 records has a photo, which makes 15. The interrupted passes must
    // neither lose one nor add a second copy.
    EXPECT_EQ(f.store.Photos(), 15);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
}

TEST(CommsLog, DeviceClockDaysAheadOrBehindStoresEachRecordOnce)
{
    // Offsets in seconds: five days ahead and one day behind. A fresh fixture for each keeps the
    // two runs from sharing rows or a marker.
    for (const char *offset : {"432000", "-86400"}) {
        TLogFixture f;
        ASSERT_TRUE(f.Start());
        f.device.sim.Ok(QStringLiteral("set all offset=%1").arg(QLatin1String(offset)));
        f.device.sim.Ok(QStringLiteral("log #0 add 40 photos=8"));
        ASSERT_TRUE(f.Sync().IsSuccess()) << offset;
        // Repeating the pass with nothing new on the device shows that the shifted record dates do
        // not make old records look new.
        ASSERT_TRUE(f.Sync().IsSuccess()) << offset;
        f.device.sim.Ok(QStringLiteral("log #0 add 30"));
        ASSERT_TRUE(f.Sync().IsSuccess()) << offset;
        ASSERT_TRUE(f.Sync().IsSuccess()) << offset;
        // The 40 and 30 records add up to 70. The first group alone has photos, one in eight, so
        // 5.
        EXPECT_EQ(f.store.LogRows(f.serial), 70) << offset;
        EXPECT_EQ(f.store.Photos(), 5) << offset;
        EXPECT_EQ(f.store.RepeatedRows(), 0) << offset;
    }
}

TEST(CommsLog, OneBatchAtATimeKeepsItsPlaceWhileTheDeviceClockRunsDaysAhead)
{
    // The poller's way: one batch per call, the place kept only by the
    // stored marker, which is dated days ahead with the records.
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("set all offset=259200"));
    f.device.sim.Ok(QStringLiteral("log #0 add 45"));
    // Each call reads at most 20 records, so 45 take three calls returning 20, 20 and 5.
    for (int batch = 0; batch < 3; ++batch) {
        TDeviceLog rows;
        ASSERT_TRUE(f.device.api
                        ->AddInternalLogsToDatabase(&f.store.Db(), f.Diagnostics(), rows, 20,
                                                    TCommsAPI::LogStore | TCommsAPI::LogVp)
                        .IsSuccess());
        EXPECT_EQ(rows.GetRowCount(), batch < 2 ? 20 : 5) << batch;
    }
    EXPECT_EQ(f.store.LogRows(f.serial), 45);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
    // The first call alone starts without a position. A second request from -1 would mean that the
    // stored marker was not recognised and the log was started over.
    EXPECT_EQ(f.device.sim.Requests().filter(QStringLiteral("initial=-1&")).size(), 1);
}

TEST(CommsLog, PhotoFailureWithADeviceConditionStoresNothingOfTheBatch)
{
    for (const char *condition : {"SDCard%20Missing", "Timed%20Out", "Access%20Denied"}) {
        TLogFixture f;
        ASSERT_TRUE(f.Start());
        f.device.sim.Ok(QStringLiteral("log #0 add 12 photos=3"));
        // The condition is percent-encoded because it can contain a space. It goes in through a
        // single arg call, since a further one would take its "%20" for a place marker.
        f.device.sim.Ok(QStringLiteral("set all photoerror=%1:3").arg(QLatin1String(condition)));
        const TCommsManagerResult failed = f.Sync();
        EXPECT_FALSE(failed.IsSuccess());
        EXPECT_TRUE(failed.GetError().startsWith(QStringLiteral("Failed to download images: "))) << condition;
        // Storing the rows without their photos would move the marker past them, and a later pass
        // would not come back for the images. Leaving the batch out keeps it due, and the next
        // pass stores all 12 rows with their 4 photos.
        EXPECT_EQ(f.store.LogRows(f.serial), 0) << condition;
        ASSERT_TRUE(f.Sync().IsSuccess());
        EXPECT_EQ(f.store.LogRows(f.serial), 12) << condition;
        EXPECT_EQ(f.store.Photos(), 4) << condition;
    }
}

// The batch dropped the stored rows before reading the photos, then stored
// the rest as already checked: rows another connection committed meanwhile
// were stored twice.
TEST(CommsLog, RowsCommittedElsewhereWhileABatchReadsItsPhotosAreStoredOnce)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    f.device.sim.Ok(QStringLiteral("log #0 add 10 photos=1"));
    const TDiagnostics diagnostics = f.Diagnostics();
    // The same records, as another session of the device reads them.
    TDeviceLog elsewhere(f.serial);
    // Reads the records without storing them, so the database is still empty when the batch
    // starts.
    ASSERT_TRUE(f.device.api->ReadInternalLog(elsewhere, TLogRecordNo(), 20, TCommsAPI::LogShowIndex).IsSuccess());
    ASSERT_EQ(elsewhere.GetRowCount(), 10);
    // The timer below looks for photo requests, and clearing the record makes sure that any it
    // finds come from the batch under test.
    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    // A second connection to the same database, so its commit reaches the batch the way another
    // session's would.
    std::unique_ptr<QvTest::TTestDatabase> other = f.store.Env().Open();
    bool committed = false;
    // The device client serves this thread's events while it waits for
    // the device: once the batch's photos are being read, the other
    // connection commits the same rows.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (committed || f.device.sim.Requests().filter(QStringLiteral("IM0")).isEmpty())
            return;
        // Set before the insert, so that a later tick of the timer cannot commit the rows a second
        // time.
        committed = true;
        EXPECT_TRUE(other->AddDeviceLog(elsewhere, false, true).IsOk());
    });
    // An interval of 0 fires whenever the event loop has nothing else to do, which catches the
    // short span in which the photos are read.
    watch.start(0);
    TDeviceLog rows;
    const TCommsManagerResult result = f.device.api->AddInternalLogsToDatabase(
        &f.store.Db(), diagnostics, rows, 20, TCommsAPI::LogStore | TCommsAPI::LogPhotos);
    watch.stop();
    // If the other connection had not committed during the batch, the row counts below would pass
    // without having tested anything.
    ASSERT_TRUE(committed);
    EXPECT_TRUE(result.IsSuccess()) << result.GetError().toStdString();
    EXPECT_EQ(f.store.LogRows(f.serial), 10);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
}

TEST(CommsLog, SameTestsFromTheSDCardAndTheRingAreStoredOnce)
{
    // Both orders are run, because the second source has to recognise rows the first one stored,
    // whichever that is.
    for (const bool ringFirst : {false, true}) {
        TLogFixture f;
        ASSERT_TRUE(f.Start());
        f.device.sim.Ok(QStringLiteral("log #0 add 20 photos=5"));
        TDeviceLog rows;
        // Captures rows by reference, so after each call it holds the outcome of the latest card
        // pass.
        auto fromCard = [&] {
            return f.device.api->AddSDCardLogsToDatabase(&f.store.Db(), f.Diagnostics(), rows, TCommsAPI::LogPhotos,
                                                         nullptr);
        };
        if (ringFirst) {
            ASSERT_TRUE(f.Sync().IsSuccess());
            ASSERT_TRUE(fromCard().IsSuccess());
        } else {
            ASSERT_TRUE(fromCard().IsSuccess());
            EXPECT_EQ(rows.GetRowCount(), 20);
            ASSERT_TRUE(f.Sync().IsSuccess());
        }
        EXPECT_EQ(f.store.LogRows(f.serial), 20) << ringFirst;
        // One photo on every fifth of 20 records makes 4, with no second copy from the other
        // source.
        EXPECT_EQ(f.store.Photos(), 4) << ringFirst;
        // Either road alone afterwards finds nothing new.
        ASSERT_TRUE(fromCard().IsSuccess());
        EXPECT_EQ(rows.GetRowCount(), 0);
        EXPECT_EQ(f.store.LogRows(f.serial), 20);
    }
}

TEST(CommsLog, ServiceLogFoldersAndFilesInOrderFromTheMarker)
{
    TLogFixture f;
    ASSERT_TRUE(f.Start());
    // Builds a line in the card's format, which has no leading record index. The ring record used
    // as the marker below does carry one.
    auto line = [&f](const char *date, const char *time, const char *first) {
        return QStringLiteral("%1,%2,%3,Normal Test,Test Successful,0.010,%4,Smith,,,\n")
            .arg(QLatin1String(date), QLatin1String(time), f.serial, QLatin1String(first));
    };
    // Path and content are filled in by one arg call, so the percent escapes in the path are not
    // mistaken for place markers.
    auto put = [&f](const QString &path, const QString &text) {
        f.device.sim.Ok(QStringLiteral("file #0 put %1 %2")
                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(path)),
                                 QString::fromLatin1(text.toLatin1().toHex())));
    };
    // The number in a file name is the day of the year: day 40 is 9 February (31 + 9) and day 120
    // is 30 April. Dates inside the files are day first.
    put(QStringLiteral("sd:\\SVCLOGS\\2023\\2023_040.CSV"), line("09/02/23", "08:00:00", "Day") + line("09/02/23", "09:00:00", "Forty"));
    put(QStringLiteral("sd:\\SVCLOGS\\2023\\2023_007.CSV"), line("07/01/23", "08:00:00", "Seven"));
    put(QStringLiteral("sd:\\SVCLOGS\\2023\\2023_120.CSV"), line("30/04/23", "08:00:00", "OneTwenty"));
    put(QStringLiteral("sd:\\SVCLOGS\\2022\\2022_300.CSV"), line("27/10/22", "08:00:00", "Old"));
    // This folder is not named after a year, and its file does not appear among the expected reads
    // below.
    put(QStringLiteral("sd:\\SVCLOGS\\old\\misc.CSV"), line("01/01/21", "08:00:00", "Misc"));

    // The marker: the ring record of 9 February 2023, 08:00 is stored.
    TDeviceLog marker(f.serial);
    // Same date, time and names as the "Day" line on the card, but with index 3 in front, so the
    // two must be matched by content and not by their text.
    marker.AppendRow(TLogRow(QStringLiteral("3,09/02/23,08:00:00,%1,Normal Test,Test Successful,0.010,Day,Smith,,,").arg(f.serial)));
    ASSERT_TRUE(f.store.Db().AddDeviceLog(marker, false, true).IsOk());

    f.device.sim.Ok(QStringLiteral("requests #0 clear"));
    QList<QPair<int, int>> progress;
    TDeviceLog rows;
    ASSERT_TRUE(f.device.api
                    ->AddSDCardLogsToDatabase(&f.store.Db(), f.Diagnostics(), rows, 0,
                                              [&progress](int done, int total, bool &) { progress.append({done, total}); })
                    .IsSuccess());
    // The marker's own day is read again, since records may have been added later that day, as the
    // one at 09:00 was. Earlier files are not requested at all.
    EXPECT_EQ(f.RequestsContaining(QStringLiteral("/FR.cgi")),
              (QStringList{QStringLiteral("/FR.cgi?P=sd%3A%5CSVCLOGS%5C2023%5C2023_040.CSV"),
                           QStringLiteral("/FR.cgi?P=sd%3A%5CSVCLOGS%5C2023%5C2023_120.CSV")}));
    EXPECT_EQ(progress, (QList<QPair<int, int>>{{1, 2}, {2, 2}}));
    // "Forty" and "OneTwenty" are new, while "Day" is recognised as stored. Together with the
    // marker row that makes three.
    EXPECT_EQ(rows.GetRowCount(), 2);
    EXPECT_EQ(f.store.LogRows(f.serial), 3);

    // A file added between two passes is read by the next one.
    put(QStringLiteral("sd:\\SVCLOGS\\2023\\2023_121.CSV"), line("01/05/23", "08:00:00", "New"));
    // The marker has moved on to 30 April, so the new file of 1 May adds its one row and the
    // reread lines add none.
    ASSERT_TRUE(f.device.api->AddSDCardLogsToDatabase(&f.store.Db(), f.Diagnostics(), rows, 0, nullptr).IsSuccess());
    EXPECT_EQ(rows.GetRowCount(), 1);
    EXPECT_EQ(f.store.LogRows(f.serial), 4);
    EXPECT_EQ(f.store.RepeatedRows(), 0);
}
