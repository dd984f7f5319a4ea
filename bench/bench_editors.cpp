// Record editors on a database of 10,000 devices and 10,000 configurations:
// the time from exec to the shown dialog and from Save to the reloaded list,
// for each of the five editors, beside the same SELECTs through the SQLite C
// API and filling a combo box with 10,000 texts alone.
#include "data/database.h"
#include "dbgui/dbdeviceconfigform.h"
#include "dbgui/dbdeviceform.h"
#include "dbgui/dbemailconfigform.h"
#include "dbgui/dbhttpconfigform.h"
#include "dbgui/dblocationconfigform.h"
#include "tests/support/fixedsettings.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/benchsupport.h"

#include <memory>
#include <type_traits>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

const int kRows = 10000;

// Builds the shared database in two steps: TQVDatabase makes the schema, then a separate raw
// SQLite connection inserts the rows and closes again. The editors later work through db, while
// the reference SELECTs open path themselves.
struct TFixture
{
    // Members are destroyed in reverse order, so db goes before the directory that holds its file
    // is removed.
    QTemporaryDir dir;
    QString path;
    std::shared_ptr<QvTest::TFixedSettings> settings = std::make_shared<QvTest::TFixedSettings>();
    std::unique_ptr<TQVDatabase> db;

    TFixture()
    {
        path = dir.filePath(QStringLiteral("bench.db"));
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("Bench"));
        profile.SetDatabaseName(path);
        db = std::make_unique<TQVDatabase>(settings, profile);
        db->CreateOrUpgradeSchema();
        sqlite3 *raw = nullptr;
        sqlite3_open(path.toUtf8().constData(), &raw);
        // One transaction around all inserts. Without it each of the 20,000 INSERTs would commit
        // on its own and filling would take far longer.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        // Both rows of a pass share DevicesID i + 1, which pairs a configuration with its device.
        // For i = 0 that is ID 1, serial 10000000 and 'Device 0'; the last pass gives ID 10000,
        // serial 10009999 and 'Device 9999'.
        for (int i = 0; i < kRows; ++i) {
            const QByteArray sql = "INSERT INTO Devices (DevicesID, serial, connected, state) VALUES ("
                                   + QByteArray::number(i + 1) + ", '" + QByteArray::number(10000000 + i)
                                   + "', 0, 6); INSERT INTO DeviceConfigs (DevicesID, DeviceName, HostName, "
                                     "LocationID, Disabled) VALUES ("
                                   + QByteArray::number(i + 1) + ", 'Device " + QByteArray::number(i)
                                   + "', 'host', 1, 0);";
            sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr);
        }
        // One record each for the email and HTTP editors, because SaveAndReload needs a current
        // record to save and skips the case with an error when there is none.
        sqlite3_exec(raw,
                     "INSERT INTO EmailConfig (Name, toAddresses, resultLimit) "
                     "VALUES ('Office', 'ops@example.com', '0.05');"
                     "INSERT INTO NotificationConfig (name, url, method, headers, message, resultLimit, alwaysSend) "
                     "VALUES ('Hook', 'https://alerts.example.com/hook', 'POST', '', '{{DeviceSerial}}', '0.05', 0);",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
};

// The database is built on the first call and then shared by all cases. main makes that first call
// before the benchmarks run, so that no case pays for it.
TFixture &Fixture()
{
    static TFixture fixture;
    return fixture;
}

// Each editor as the database manager makes it.
template <typename TForm>
std::unique_ptr<TForm> MakeEditor()
{
    // The editors' constructors take different arguments. With if constexpr only the branch that
    // fits TForm is instantiated; a plain if would have to compile all three calls for every form.
    if constexpr (std::is_same_v<TForm, TDBLocationConfigForm>) {
        // Every zone the machine knows: the longest list an administrator can set.
        QStringList zones;
        for (const QByteArray &id : QTimeZone::availableTimeZoneIds())
            zones.append(QString::fromLatin1(id));
        return std::make_unique<TForm>(nullptr, Fixture().db.get(), zones, Fixture().settings->GetSystemTimezone());
    } else if constexpr (std::is_same_v<TForm, TDBEmailConfigForm> || std::is_same_v<TForm, TDBHTTPConfigForm>) {
        return std::make_unique<TForm>(nullptr, Fixture().db.get(), Fixture().settings->GetUnitsOfMeasure());
    } else {
        return std::make_unique<TForm>(nullptr, Fixture().db.get());
    }
}

// Runs the editor until it is shown, then closes it; the time is exec's.
template <typename TForm>
void OpenEditor(benchmark::State &state)
{
    for (auto _ : state) {
        // Made inside the timed loop, so an iteration covers constructing the form, exec and
        // destroying the form.
        std::unique_ptr<TForm> form = MakeEditor<TForm>();
        // Queued before exec because exec blocks. The timer can fire only once exec's event loop
        // runs, and reject then ends that loop. With the form as context object, the call is
        // dropped if the form is gone.
        QTimer::singleShot(0, form.get(), [&form] { form->reject(); });
        form->exec();
    }
}

// Time from Save to the reloaded list: of the unchanged current record, or
// for the device editor (which edits nothing) of a new device.
template <typename TForm>
void SaveAndReload(benchmark::State &state)
{
    std::unique_ptr<TForm> form = MakeEditor<TForm>();
    // The whole measuring loop runs inside this one timer callback, while exec below is still on
    // the stack. The editor is therefore open during all iterations, and opening it is not part of
    // the time.
    QTimer::singleShot(0, form.get(), [&form, &state] {
        auto *saveEdit = form->template findChild<QPushButton *>(QStringLiteral("pbSaveEdit"));
        // Static because this function is entered again for each repetition, and a restart from
        // the same number would repeat serials. The start lies above the fixture's 10000000 to
        // 10009999, so new devices do not collide with existing ones.
        static int serial = 30000000; // unique over the repetitions
        // A negative index means no current record. An error set before the loop makes the loop
        // below run zero iterations, and control goes straight on to reject.
        if (form->CurrentIndex() < 0)
            state.SkipWithError("no record to save");
        for (auto _ : state) {
            // Preparing the record is kept out of the time; only the click that saves is measured.
            state.PauseTiming();
            if constexpr (std::is_same_v<TForm, TDBDeviceForm>) {
                form->template findChild<QPushButton *>(QStringLiteral("pbNew"))->click();
                form->template findChild<QLineEdit *>(QStringLiteral("leSerial"))
                    ->setText(QString::number(serial++));
            } else {
                // The same button starts editing and saves, depending on the form's mode, so this
                // click must come before the timed one.
                saveEdit->click(); // Edit
            }
            state.ResumeTiming();
            saveEdit->click(); // Save and reload
            // A form still in edit mode after the click has not saved. SkipWithError does not
            // leave the loop by itself, hence the break.
            if (form->IsEditing()) {
                state.SkipWithError("the record was not saved");
                break;
            }
        }
        // Needed on every path, also after an error: without it exec below would not return and
        // the run would hang.
        form->reject();
    });
    form->exec();
}

// main looks the samples up by these function names as strings, so a renamed function must be
// renamed there too.
void BM_DeviceEditorOpen(benchmark::State &state) { OpenEditor<TDBDeviceForm>(state); }
void BM_DeviceEditorSaveReload(benchmark::State &state) { SaveAndReload<TDBDeviceForm>(state); }
void BM_DeviceConfigEditorOpen(benchmark::State &state) { OpenEditor<TDBDeviceConfigForm>(state); }
void BM_DeviceConfigEditorSaveReload(benchmark::State &state) { SaveAndReload<TDBDeviceConfigForm>(state); }
void BM_LocationEditorOpen(benchmark::State &state) { OpenEditor<TDBLocationConfigForm>(state); }
void BM_LocationEditorSaveReload(benchmark::State &state) { SaveAndReload<TDBLocationConfigForm>(state); }
void BM_EmailEditorOpen(benchmark::State &state) { OpenEditor<TDBEmailConfigForm>(state); }
void BM_EmailEditorSaveReload(benchmark::State &state) { SaveAndReload<TDBEmailConfigForm>(state); }
void BM_HTTPEditorOpen(benchmark::State &state) { OpenEditor<TDBHTTPConfigForm>(state); }
void BM_HTTPEditorSaveReload(benchmark::State &state) { SaveAndReload<TDBHTTPConfigForm>(state); }

// The reference paths.
void StepAll(const char *sql)
{
    // Each call opens its own read-only connection, prepares, steps and closes, so the reference
    // time includes opening the file.
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(Fixture().path.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr);
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Asking for the text makes SQLite produce each value, numbers converted too, and
        // DoNotOptimize keeps the otherwise unused result from being dropped.
        for (int c = 0; c < columns; ++c)
            benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
    }
    sqlite3_finalize(statement);
    sqlite3_close(raw);
}

const char kSelectDevices[] = "SELECT DevicesID, serial, lastUpdated, state FROM Devices ORDER BY serial";
const char kSelectConfigs[] = "SELECT * FROM DeviceConfigs ORDER BY DeviceName";

void BM_SqliteSelectDevices(benchmark::State &state)
{
    for (auto _ : state)
        StepAll(kSelectDevices);
}

void BM_SqliteSelectDevicesAndConfigs(benchmark::State &state)
{
    for (auto _ : state) {
        StepAll(kSelectDevices);
        StepAll(kSelectConfigs);
    }
}

void BM_FillCombo(benchmark::State &state)
{
    // The texts, such as "10000000 - Device 0", are built before the loop, so only creating,
    // filling and destroying the combo box is timed. The box is never shown.
    QStringList texts;
    for (int i = 0; i < kRows; ++i)
        texts << QStringLiteral("%1 - Device %2").arg(10000000 + i).arg(i);
    for (auto _ : state) {
        QComboBox combo;
        for (int i = 0; i < kRows; ++i)
            combo.addItem(texts.at(i), i);
        benchmark::DoNotOptimize(combo.count());
    }
}

} // namespace

// Each case: 5 iterations, repeated 5 times with the repetitions of all
// cases interleaved (the figures are medians of wall time: the editors
// spend part of it waiting in their event loop).
#define EDITOR_BENCHMARK(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)
EDITOR_BENCHMARK(BM_DeviceEditorOpen);
EDITOR_BENCHMARK(BM_SqliteSelectDevices);
EDITOR_BENCHMARK(BM_DeviceConfigEditorOpen);
EDITOR_BENCHMARK(BM_SqliteSelectDevicesAndConfigs);
EDITOR_BENCHMARK(BM_DeviceConfigEditorSaveReload);
EDITOR_BENCHMARK(BM_FillCombo);
EDITOR_BENCHMARK(BM_LocationEditorOpen);
EDITOR_BENCHMARK(BM_LocationEditorSaveReload);
EDITOR_BENCHMARK(BM_EmailEditorOpen);
EDITOR_BENCHMARK(BM_EmailEditorSaveReload);
EDITOR_BENCHMARK(BM_HTTPEditorOpen);
EDITOR_BENCHMARK(BM_HTTPEditorSaveReload);
// It adds a device per iteration (25 in all, beside 10,000).
EDITOR_BENCHMARK(BM_DeviceEditorSaveReload);

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, which picks the platform plugin; offscreen
    // lets the dialogs run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QvBench::Initialize(&argc, argv);
    Fixture();
    QvBench::TTimeKeeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    const auto samples = [&keeper](const char *name) { return keeper.samples[name]; };
    // The reference for an editor is the sum of two cases measured separately: the SELECTs and the
    // combo fill.
    const auto plus = [&](const char *select) {
        return QvBench::SumOf({samples(select), samples("BM_FillCombo")});
    };
    // Only the device and configuration editors have a reference path, so the location, email and
    // HTTP cases get no ratio line.
    QvBench::PrintRatio("device editor open vs SELECT + combo fill (ms)",
                        samples("BM_DeviceEditorOpen"), plus("BM_SqliteSelectDevices"));
    QvBench::PrintRatio("configuration editor open vs SELECTs + combo fill (ms)",
                        samples("BM_DeviceConfigEditorOpen"), plus("BM_SqliteSelectDevicesAndConfigs"));
    QvBench::PrintRatio("configuration save and reload vs SELECTs + combo fill (ms)",
                        samples("BM_DeviceConfigEditorSaveReload"), plus("BM_SqliteSelectDevicesAndConfigs"));
    QvBench::PrintRatio("device save and reload vs SELECT + combo fill (ms)",
                        samples("BM_DeviceEditorSaveReload"), plus("BM_SqliteSelectDevices"));
    return 0;
}
