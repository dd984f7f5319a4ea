// Database object: one connection to the system's database (SQLite file or SQL
// Server) with every database operation of both programs as a method.
//
// Each owner of database access (the server object, every device and web
// connection, the device manager, the event logger, the controller's database
// manager and editors) builds its own instance, which holds its own SQL
// back-end and so its own named connection; an instance is used by one thread
// at a time. Nothing throws: statements report through TQKSQLResult, loaders
// return false, lists and lookups return empty collections or default records.
// Every text from a device, a user or the settings travels as a bound value;
// only numbers, the program's own time stamps and its own table and column
// names are written into statement text.
//
// The methods are spread over several sources by job: database.cpp (connection,
// schema version, Info row), databaseitems.cpp (device JSON columns, items,
// composite lookups, maintenance deletes), schema.cpp/schemaupgrade.cpp
// (schema creation and upgrade) and the test-log storage source.
#pragma once

#include "data/deviceconfig.h"
#include "data/devicestate.h"
#include "data/deviceemailconfig.h"
#include "data/itembase.h"
#include "data/locationconfig.h"
#include "data/notificationconfig.h"
#include "foundation/sql/sqlbase.h"
#include "foundation/sql/sqlresult.h"
#include "foundation/sql/sqlsettings.h"
// Test-log storage (databaselog.cpp)
#include "data/devicelog.h"
#include "data/devicelogquery.h"
#include "data/lastlogrecord.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <memory>

namespace Quorvel {

class TQVSettingsBase;

namespace Database {

struct TSchemaContext;

class TQVDatabase
{
public:
    /** Keeps the settings and runs Connect with the profile; a failed Connect
     *  is not reported here (test IsOpen or call Connect again). */
    TQVDatabase(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile);
    /** Releases the settings, then the back-end with its connection. */
    virtual ~TQVDatabase();

    TQVDatabase(const TQVDatabase &) = delete;
    TQVDatabase &operator=(const TQVDatabase &) = delete;

    /* Connection */

    /** Creates the back-end of the profile's type (SQLite, SQL Server, or the
     *  stand-in that never opens), replaces the previous one and opens it.
     *  An SQLite connection then gets foreign-key enforcement (not part of
     *  the result). */
    TQKSQLResult Connect(const TQKSQLSettings &profile);
    virtual void Close();
    bool IsOpen() const;
    /** Tests the connection and reopens it when the test fails or it is
     *  closed; failures read "Lost Connection, failed to reopen: " or
     *  "Failed to open: " followed by the back-end's text. */
    TQKSQLResult EnsureOpen();
    TQKSQLSettings GetConnectionSettings() const;
    TQKSQLResult EnableForeignKeys();
    /** The back-end, owned by this object (the web endpoints run their own
     *  queries on it). Never null. */
    TQKSQLBase *GetBackend() const { return m_backend.get(); }

    /* Schema version and the Info row */

    /** The schema version this software reads and writes: 14. */
    static int GetRequiredDBVersion();
    /** Info.dbVersion; -1 when it cannot be read. */
    int GetDBVersion();
    /** Info.dbSoftwareMinimum; -1 when it cannot be read. */
    int GetDBSoftwareMinimum();
    /** The stored version is below 14 (also when it cannot be read). */
    bool NeedsUpgrade();
    bool IsCurrentVersion();
    /** Refuses a database whose version is not 14 or whose software minimum
     *  (read as unsigned, so -1 too) is above 14, with "QV Database version
     *  mismatch. Expected version 14 but actual version is <v>". */
    TQKSQLResult CheckDBVersion();
    /** The schema step at open: creates or upgrades the schema when the
     *  database has no version, when forced or when unrestricted (else only
     *  checks the version); then, when forced or unrestricted, marks every
     *  device disconnected and switches SQLite to write-ahead logging. */
    TQKSQLResult Initialise(bool force);
    /** True for a failure of a file another program holds locked or that
     *  cannot be opened: a connection failure that waiting may cure, unlike
     *  a damaged file or a schema it cannot read. */
    static bool IsLockOrOpenFailure(const TQKSQLResult &result);
    /** True unless Info.restrictUtility reads true; true when it cannot be
     *  read. */
    bool IsUnrestricted();
    /** Writes nothing when the flag already reads so. */
    TQKSQLResult SetRestrictUtility(bool restrict);
    /** Stores the time as ISO 8601 (to the second, with its offset when it
     *  has a zone or an offset). */
    TQKSQLResult SetHeartbeat(const QDateTime &time);
    /** Every Devices row: connected 0, state 0; writes nothing when every
     *  row is already so. */
    TQKSQLResult ResetDeviceStates();
    /** Stores the state name and error text (bound). */
    TQKSQLResult SetServerState(const QString &state, const QString &errorText);

    /* The same writes inside the caller's transaction (the store's writer
     * commits many of them together) */

    TQKSQLResult UpdateHeartbeat(const QDateTime &time);
    TQKSQLResult UpdateServerState(const QString &state, const QString &errorText);
    /** InsertOrUpdateMap of the item. */
    TQKSQLResult WriteItem(const TItemBase &item);
    /** WriteJsonColumn's update. */
    TQKSQLResult UpdateJsonColumn(const QJsonObject &json, const QString &column, const QString &table,
                                  const QString &serial);
    /** Passive WAL checkpoint of an SQLite database, when forced or
     *  unrestricted; otherwise success without a statement. */
    TQKSQLResult WalCheckpoint(bool force);

    /* Schema creation and upgrade (schema.cpp) */

    /** Creates version 1 in an empty database, runs every upgrade step up to
     *  14 (each in one transaction that ends by writing its version), then
     *  checks the version. Foreign-key enforcement is off only while steps
     *  run; failing to switch it back on is an error. The first failure ends
     *  the work; committed steps stay committed. */
    TQKSQLResult CreateOrUpgradeSchema();

    /* Device JSON columns (only Devices.Status, Diagnostics, Network and
     * lastLogRecord; any other table or column is refused) */

    /** The column's JSON object for the serial; empty when the row, the text
     *  or the object is missing, or the column is not one of the four.
     *  readFailed (when given) is set when the database could not be read,
     *  which an empty object alone does not tell. */
    QJsonObject ReadJsonColumn(const QString &column, const QString &table,
                               const QString &serial, bool *readFailed = nullptr);
    /** Writes the object (indented JSON) in a transaction of its own; a
     *  serial without a row writes nothing and succeeds. */
    TQKSQLResult WriteJsonColumn(const QJsonObject &json, const QString &column,
                                 const QString &table, const QString &serial);
    /** Serial to object for every row whose text is a JSON object. */
    QMap<QString, QJsonObject> ReadJsonColumnForAll(const QString &column, const QString &table);

    /* Item loaders: true when a row was found and made a valid item; the item
     * is unchanged when no row was found */

    bool LoadItemById(TItemBase &item, qint64 id);
    bool LoadItemByKey(TItemBase &item, const QString &key);
    bool LoadItemByDeviceSerial(TItemBase &item, const QString &serial);
    bool LoadItemByDeviceId(TItemBase &item, qint64 devicesId);
    bool LoadItemByLocationId(TItemBase &item, qint64 locationId);
    /** By the device's serial, else through the device's location. */
    bool LoadItemForDevice(TItemBase &item, const QString &serial);

    /* Item writes, each in a transaction of its own */

    /** Updates the row of the item's id, else inserts one (with the id only
     *  for an item whose id the database does not generate). A generated id
     *  is not read back into the item. */
    TQKSQLResult SaveItem(const TItemBase &item);
    TQKSQLResult DeleteItem(const TItemBase &item);

    /* Lists */

    /** (id, key) of every row of the item's table with a key, in key order. */
    QList<QPair<qint64, QString>> GetKeyIdList(const TItemBase &item);
    QMap<qint64, QString> GetKeyIdMap(const TItemBase &item);
    /** Every valid row: devices in serial order, locations in name order.
     *  Defined for TDeviceState and TLocationConfig. */
    template <typename T>
    QList<T> GetItemList();
    /** DevicesID to configuration, for every valid DeviceConfigs row. */
    QMap<qint64, TDeviceConfig> GetDeviceConfigMap();
    /** Every valid device in serial order with its configuration (id -1 when
     *  it has none). */
    QList<TDeviceAndConfig> GetDeviceList();

    /* Composite lookups: default records when anything is missing */

    /** The location marked DefaultConfig = 1. */
    TLocationConfig GetDefaultLocationConfig();
    TDeviceConfigAndLocation GetDeviceConfigAndLocation(const QString &serial);
    /** The e-mail configuration of the device's location with the device
     *  and location names and the location's zone (the system zone when the
     *  location's is not valid). */
    TDeviceEmailConfigFull GetDeviceEmailConfigFull(const QString &serial);

    /* Maintenance deletes: single statements, no transaction of their own */

    /** Photos of the log rows dated on or before the day. */
    TQKSQLResult DeleteDeviceImagesUpTo(const QDate &date);
    /** Log rows dated on or before the day. */
    TQKSQLResult DeleteDeviceLogsUpTo(const QDate &date);
    /** Events whose time stamp compares on or before the day's bare date
     *  (events later on that day stay). */
    TQKSQLResult DeleteEventsUpTo(const QDate &date);
    TQKSQLResult DeleteAllDeviceImages();
    TQKSQLResult DeleteAllDeviceLogs();
    TQKSQLResult DeleteAllEvents();

    // ---- Test-log storage (databaselog.cpp) ----

    /** Stores a device's log with its photos. The rows already stored (same
     *  record number and device date and time) are left out unless
     *  alreadyMerged; the rest are converted to the settings' unit, given the
     *  offset from UTC of the device location's zone, sorted by record unless
     *  keepOrder, and inserted in one transaction together with the device's
     *  last-log-record marker (from the last row, only with keepOrder). A
     *  row that fails ends the store: the rows before it stay, that row is
     *  not stored in part, the marker keeps its value and the failure is the
     *  result. A serial without a Devices row gives the empty result. */
    TQKSQLResult AddDeviceLog(const TDeviceLog &log, bool alreadyMerged, bool keepOrder);
    /** AddDeviceLog in two parts, for a caller that hands the store to the
     *  database writer: PrepareDeviceLog reads what the store needs on this
     *  connection (the device's id, its location's zone) and prepares the
     *  rows; WriteDeviceLogRows (below) then stores them inside the
     *  writer's transaction, or StorePreparedDeviceLog in a transaction of
     *  this connection, giving the store's result either way. */
    struct TPreparedDeviceLog
    {
        TDeviceLog rows;
        qint64 devicesId = -1;
        bool alreadyMerged = false;
        bool keepOrder = false;
        bool finished = true; // result holds the outcome
        TQKSQLResult result;
    };
    TPreparedDeviceLog PrepareDeviceLog(const TDeviceLog &log, bool alreadyMerged, bool keepOrder);
    TQKSQLResult StorePreparedDeviceLog(TPreparedDeviceLog &store);
    /** The writing part of AddDeviceLog, inside the caller's transaction:
     *  rows already prepared (converted, offsets set, in order) for the
     *  device's id. On failure keepWork tells whether the rows written
     *  before the failing one are to be committed (a row failed) or the
     *  whole work undone (the check for stored rows or the marker failed). */
    TQKSQLResult WriteDeviceLogRows(const TDeviceLog &rows, qint64 devicesId, bool alreadyMerged, bool keepOrder,
                                    bool *keepWork);
    /** Inserts one valid row and its valid photos (each at its slot number);
     *  when a photo fails, the row and its photos are removed again. The
     *  empty result for an invalid row or a negative device id. */
    TQKSQLResult AddLogRow(const TLogRow &row, qint64 devicesId);
    TQKSQLResult AddDeviceImage(const TLogImage &image, qint64 deviceLogsId, int imageNo);
    /** Drops from log the rows the database already holds for its device
     *  (same record number and the same device date and time). */
    TQKSQLResult MergeStoredLogRows(TDeviceLog &log);

    /** Reads the rows the query selects into out (a fresh log of the query's
     *  serial; rows that do not validate are dropped). The images flag is
     *  cleared in query for a device whose stored status says it takes no
     *  photos. */
    TQKSQLResult GetDeviceLogRows(TDeviceLog &out, TDeviceLogQuery &query);
    /** A row from a DeviceLogs record (with its photos when the record has
     *  the image columns of GetDeviceLogRows), its result taken as in unit. */
    static TLogRow LogRowFromRecord(const QSqlRecord &record, int unit);
    /** out is left as it was when no row has the id. */
    TQKSQLResult GetLogRowById(TLogRow &out, qint64 id, bool withImages);
    /** The device's row with the highest DeviceLogsID. */
    TQKSQLResult GetLatestLogRow(TLogRow &out, const QString &serial, bool withImages);
    /** Sets row's photos from the DeviceImages rows of the id. */
    TQKSQLResult GetLogRowImages(TLogRow &row, qint64 id);
    /** The photo of a DeviceImages row; an empty image on any failure. */
    TLogImage GetDeviceImage(qint64 id);
    /** The device's marker, else the one of its newest stored row; the
     *  default (record -1) when neither is valid or, unless keepFutureDated,
     *  it lies more than a day ahead of the system zone's clock. A caller
     *  that checks the marker against the device's own record (the ring
     *  position) keeps a future-dated one: a device clock running days
     *  ahead dates its records so, and the position must hold all the same.
     *  readFailed (when given) is set when the database could not be read:
     *  the invalid marker then means "not known now", not "none". */
    TLastLogRecord GetLastLogRecordMarker(const QString &serial, bool keepFutureDated = false,
                                          bool *readFailed = nullptr);
    /** The times (at each row's own offset from UTC) of the same person's
     *  rows dated from two days before row's date whose result, read in the
     *  settings' unit, reaches limit; compared as numbers, never as text. */
    TQKSQLResult GetOverLimitTestTimes(QList<QDateTime> &out, const TLogRow &row,
                                       const TConcentration &limit);

    // ---- end of test-log storage ----

protected:
    std::shared_ptr<TQVSettingsBase> GetSettings() const { return m_settings; }

    /** Makes the back-end for a profile: TQKSQLite for SQLite, TQKSQLMS for
     *  SQL Server, TQKSQLDummy otherwise. Connect calls it; a subclass may
     *  supply its own back-end (the constructor's Connect always uses this
     *  class's own). */
    virtual std::unique_ptr<TQKSQLBase> CreateBackend(const TQKSQLSettings &profile);

    /** The schema routine up to lastVersion (1..14); CreateOrUpgradeSchema is
     *  this with 14 and the final version check. Tests build older databases
     *  through it. */
    TQKSQLResult RunSchemaRoutine(int lastVersion, bool checkVersion);

private:
    /** Loads the row of query into item (see the loaders). */
    bool LoadItem(TItemBase &item, const TItemQuery &query);
    /** The dialect, the system zone and the current time for the schema
     *  texts. */
    TSchemaContext MakeSchemaContext() const;
    /** Runs one upgrade step in its own transaction (schemaupgrade.cpp). */
    TQKSQLResult RunUpgradeStep(int version);
    /** Marks the first location by name as default, or stores a new
     *  "Default Location" when there is none; inside the caller's
     *  transaction. */
    TQKSQLResult MarkDefaultLocation();

    // Declaration order is the destruction order in reverse: the settings
    // are released before the back-end closes its connection.
    std::unique_ptr<TQKSQLBase> m_backend;
    std::shared_ptr<TQVSettingsBase> m_settings;
};

template <>
QList<TDeviceState> TQVDatabase::GetItemList<TDeviceState>();
template <>
QList<TLocationConfig> TQVDatabase::GetItemList<TLocationConfig>();

} // namespace Database
} // namespace Quorvel
