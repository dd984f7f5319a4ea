// cgi_deviceLog and cgi_systemLog: filtered, sorted, paged log rows as JSON
// or a CSV download, streamed row by row.
#include "web/cgilogquery.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlRecord>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "data/serverevent.h"
#include "data/svsdatabase.h"
#include "foundation/jsontext.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqliterows.h"
#include "server/serverlogger.h"
#include "web/cgiendpoints.h"
#include "web/webconnection.h"
#include "web/webreply.h"

namespace Quorvel {
namespace Server {

namespace {

// A query whose step failed (a full disk or temporary folder, a file size
// limit) goes to the event log with the database's words: rowsRead rows
// had been read, and the reply was either still wholly in the server
// (answered with the error instead) or cut after part of it had gone.
void LogQueryFailure(const TQK_HTTPSession *session, qint64 rowsRead, bool cut, const QString &error)
{
    const QString request = QString::fromUtf8(session->path);
    const QString text =
        cut ? QStringLiteral("Web request %1 failed after %2 rows were read and part of its reply had gone; "
                             "its reply was cut: %3")
                  .arg(request)
                  .arg(rowsRead)
                  .arg(error)
            : QStringLiteral("Web request %1 failed before its reply began (%2 rows read, none sent): %3")
                  .arg(request)
                  .arg(rowsRead)
                  .arg(error);
    qDebug().noquote() << text;
    LogServerEvent(TServerEvent(text, EventLevelError));
}

// The rows of a query failed before anything of the reply was sent: the
// reply is the database's error (500, its words without the database's
// own names).
void AnswerQueryFailure(TQK_HTTPSession *session, qint64 rowsRead, const QString &error)
{
    LogQueryFailure(session, rowsRead, false, error);
    WriteJsonError(session, PublishedDatabaseText(error), 500);
}

// After a loop over the rows: true when they ended as rows end (error
// empty) and the reply was not cut on the way. Otherwise rowsRead rows
// were made and the rest never will be.
// While the whole reply so far still waits in the server's buffer it is
// dropped and the database's error is the reply; once some of it has gone
// the reply is cut (the connection is reset, never ended like a whole
// reply).
bool RowsEnded(TQK_HTTPSession *session, qint64 rowsRead, const QString &error)
{
    if (error.isEmpty())
        return session->writeFailed == 0;
    if (HTTPd_DiscardReply(session)) {
        AnswerQueryFailure(session, rowsRead, error);
        return false;
    }
    LogQueryFailure(session, rowsRead, true, error);
    HTTPd_CutReply(session);
    return false;
}

// The error of the query's last step; empty when it did not fail.
QString StepError(const QSqlQuery &query)
{
    return Database::TQKSQLBase::RowsRead(query).GetErrorText();
}

// Steps to the query's first row before anything of the reply is sent
// (any: there is one); false, with the database's error as the reply, when
// that step fails.
bool FirstRow(TQK_HTTPSession *session, QSqlQuery &query, bool &any)
{
    any = query.next();
    const QString error = any ? QString() : StepError(query);
    if (error.isEmpty())
        return true;
    AnswerQueryFailure(session, 0, error);
    return false;
}

// A row has come: a large reply whose writer waited for its peer takes
// its turn with the others before it writes it (AwaitRowTurn). One that
// gets none (aborted, its peer gone) is cut there, as by a failed write.
bool TakeRowTurn(TQK_HTTPSession *session)
{
    if (AwaitRowTurn(session->socket))
        return true;
    HTTPd_CutReply(session);
    return false;
}

// The next row of a reply, once it may write it: false when no row came
// (a reply past its last row never waits for a turn) or it got no turn.
bool NextRow(TQK_HTTPSession *session, QSqlQuery &query)
{
    return query.next() && TakeRowTurn(session);
}

bool NextRow(TQK_HTTPSession *session, Database::TSQLiteRows &rows)
{
    return rows.Next() && TakeRowTurn(session);
}

// Called for every column of every row read through SQLite's own interface,
// with the column's name and its text as Qt's driver gives it (UTF-8); may
// change both; false leaves the column out.
using TNativeRowRewriter =
    std::function<bool(int column, const Database::TSQLiteRows &row, QByteArray &name, QByteArray &value)>;

void RunNativeLogRequest(TQK_HTTPSession *session, Database::TQKSQLite &sqlite, const TLogStatements &statements,
                         const TNativeRowRewriter &rewriter);

// Runs the count (when asked) and the statement, and streams the rows. A
// JSON list from SQLite is read through SQLite's own interface when Qt's
// driver runs on the library this program links: the same statements and
// the same reply, without the driver's copies of every value.
void RunLogRequest(TQK_HTTPSession *session, const TLogStatements &statements, const TRowRewriter &jsonRewriter,
                   const TRowRewriter &csvRewriter, const TNativeRowRewriter &nativeJsonRewriter)
{
    Database::TQVSDatabase *database = SessionDatabase(session);
    if (!statements.csv && database && database->IsOpen()) {
        auto *sqlite = dynamic_cast<Database::TQKSQLite *>(database->GetBackend());
        if (sqlite && sqlite->GetNativeHandle()) {
            RunNativeLogRequest(session, *sqlite, statements, nativeJsonRewriter);
            return;
        }
    }
    int total = -1;
    if (statements.totalCount) {
        total = CountQueryRows(statements.count, database, statements.countValues);
        if (total < 0) {
            WriteJsonError(session, QStringLiteral("Unable to get total row count."));
            return;
        }
    }
    Database::TQKSQLBase *backend = database && database->IsOpen() ? database->GetBackend() : nullptr;
    if (!backend) {
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    QSqlQuery query = backend->PrepareQuery(statements.select);
    query.setForwardOnly(true); // rows are streamed, never all held
    for (const QVariant &value : statements.selectValues)
        query.addBindValue(value);
    const Database::TQKSQLResult run = Database::TQKSQLBase::ExecQuery(query);
    if (!run.IsOk() && query.lastError().type() == QSqlError::ConnectionError) {
        // The statement was sound; reading its first row failed.
        AnswerQueryFailure(session, 0, run.GetErrorText());
        return;
    }
    if (!run.IsOk()) {
        qDebug().noquote() << run.GetErrorText();
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    if (statements.csv)
        WriteQueryAsCsv(session, query, statements.fileName, csvRewriter);
    else
        WriteQueryAsJson(session, total, query, jsonRewriter);
}

// Reads the current row's values into row (sized to the statement).
void ReadRow(const QSqlQuery &query, TLogRowValues &row)
{
    for (int i = 0; i < row.size(); ++i)
        row[i] = query.value(i);
}

QStringList ColumnNames(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names << record.fieldName(i);
    return names;
}

} // namespace

int CountQueryRows(const QString &countSql, Database::TQVSDatabase *database, const QList<QVariant> &bindValues)
{
    if (!database || !database->IsOpen())
        return -1;
    QSqlQuery query = database->GetBackend()->PrepareQuery(countSql);
    for (const QVariant &value : bindValues)
        query.addBindValue(value);
    if (!Database::TQKSQLBase::ExecQuery(query).IsOk() || !query.next())
        return -1;
    bool ok = false;
    const int count = query.value(0).toInt(&ok);
    return ok ? count : -1;
}

namespace {

// Each row is written as Qt's indented writer writes an object: members in
// the order of their names, a later member of the same name winning. The
// rows of a query normally all have the same members, so that order, and
// the text before each member's value, is worked out again only when a
// row's names differ from the last.
class TJsonRowLayout
{
public:
    /** Sets the order for a row whose members have these names (in column
     *  order). */
    void Arrange(const QVector<QString> &memberNames)
    {
        QVector<int> sorted(memberNames.size());
        std::iota(sorted.begin(), sorted.end(), 0);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&memberNames](int a, int b) { return memberNames[a] < memberNames[b]; });
        m_order.clear();
        m_heads.clear();
        for (int k = 0; k < sorted.size(); ++k) {
            if (k + 1 < sorted.size() && memberNames[sorted[k + 1]] == memberNames[sorted[k]])
                continue;
            QByteArray head = m_order.isEmpty() ? "    " : ",\n    ";
            AppendJsonString(head, memberNames[sorted[k]]);
            head += ": ";
            m_order << sorted[k];
            m_heads << head;
        }
    }
    /** The same for names in UTF-8. */
    void Arrange(const QVector<QByteArray> &memberNames)
    {
        QVector<QString> unicodeNames;
        unicodeNames.reserve(memberNames.size());
        for (const QByteArray &name : memberNames)
            unicodeNames << QString::fromUtf8(name);
        Arrange(unicodeNames);
    }
    /** The row's object: each member's head and then its value, written by
     *  writeValue(out, index of the member in column order). */
    template <typename TWriteValue>
    void Write(QByteArray &out, bool first, TWriteValue writeValue) const
    {
        if (!first)
            out += ",\n";
        out += "{\n";
        for (int k = 0; k < m_order.size(); ++k) {
            out += m_heads[k];
            writeValue(out, m_order[k]);
        }
        out += m_order.isEmpty() ? "}\n" : "\n}\n";
    }

private:
    QVector<int> m_order;
    QVector<QByteArray> m_heads; // ",\n    \"name\": " (no comma for the first)
};

bool WriteJsonHead(TQK_HTTPSession *session, int totalCount)
{
    StartReply(session, HTTPD_TYPE_JSON);
    QByteArray head = "{\n";
    if (totalCount >= 0)
        head += "\"totalCount\": " + QByteArray::number(totalCount) + ",\n";
    head += "\"items\": [\n";
    return HTTPd_WriteBytes(session, head.constData(), uint32_t(head.size()));
}

} // namespace

bool WriteQueryAsJson(TQK_HTTPSession *session, int totalCount, QSqlQuery &query, const TRowRewriter &rewriter)
{
    bool more = false;
    if (!FirstRow(session, query, more) || !WriteJsonHead(session, totalCount))
        return false;
    const QStringList names = ColumnNames(query);
    TLogRowValues row(names.size());
    // The buffers keep their room from row to row.
    QVector<QString> memberNames;
    QVector<QString> values;
    QVector<QString> orderedNames;
    memberNames.reserve(names.size());
    values.reserve(names.size());
    TJsonRowLayout layout;
    QByteArray text;
    text.reserve(4096);
    bool first = true;
    qint64 sent = 0;
    for (; more; more = NextRow(session, query), ++sent) {
        ReadRow(query, row);
        memberNames.clear();
        values.clear();
        for (int i = 0; i < row.size(); ++i) {
            QString name = names[i];
            QString value = row[i].toString();
            if (rewriter && !rewriter(i, row, name, value))
                continue;
            memberNames << name;
            values << value;
        }
        if (first || memberNames != orderedNames) {
            orderedNames = memberNames;
            layout.Arrange(memberNames);
        }
        text.resize(0);
        layout.Write(text, first, [&values](QByteArray &out, int member) { AppendJsonString(out, values[member]); });
        first = false;
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
    }
    return RowsEnded(session, sent, StepError(query)) && HTTPd_WriteString(session, "]\n}\n\n");
}

namespace {

// Appends the column's value as a JSON string, as TSQLiteRows::Text and
// AppendJsonEscaped would, without copying plain text first: the column is
// looked at once, and only text the driver must convert is copied.
void AppendNativeColumnJson(QByteArray &out, const Database::TSQLiteRows &row, int column, QByteArray &scratch)
{
    int size = 0;
    const char *text = row.PlainText(column, size);
    if (!text) {
        scratch = row.DriverValue(column).toString().toUtf8();
        text = scratch.constData();
        size = scratch.size();
    }
    out += '"';
    AppendJsonEscaped(out, text, size);
    out += '"';
}

// The statement's column names, as SQLite gives them (UTF-8).
QVector<QByteArray> StatementColumnNames(const Database::TSQLiteRows &rows)
{
    QVector<QByteArray> names(rows.ColumnCount());
    for (int i = 0; i < names.size(); ++i)
        names[i] = rows.ColumnName(i);
    return names;
}

// Every row has the statement's columns as its members: the layout is
// worked out once and the values go straight into the reply. sent counts
// the rows written.
bool WritePlainNativeRows(TQK_HTTPSession *session, Database::TSQLiteRows &rows, qint64 &sent)
{
    TJsonRowLayout layout;
    layout.Arrange(StatementColumnNames(rows));
    QByteArray text;
    text.reserve(4096);
    QByteArray scratch;
    for (bool first = true; NextRow(session, rows); first = false) {
        text.resize(0);
        layout.Write(text, first, [&rows, &scratch](QByteArray &out, int member) {
            AppendNativeColumnJson(out, rows, member, scratch);
        });
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
        ++sent;
    }
    return true;
}

// Each row's members as the rewriter makes them from its columns.
bool WriteRewrittenNativeRows(TQK_HTTPSession *session, Database::TSQLiteRows &rows, const TNativeRowRewriter &rewriter,
                              qint64 &sent)
{
    const QVector<QByteArray> names = StatementColumnNames(rows);
    const int columns = names.size();
    // The members of the current row, in column order; the buffers keep
    // their room from row to row.
    QVector<QByteArray> memberNames(columns);
    QVector<QByteArray> values(columns);
    for (QByteArray &value : values)
        value.reserve(64);
    QVector<QByteArray> arrangedNames;
    TJsonRowLayout layout;
    QByteArray text;
    text.reserve(4096);
    for (bool first = true; NextRow(session, rows); first = false) {
        int members = 0;
        for (int i = 0; i < columns; ++i) {
            QByteArray &name = memberNames[members];
            QByteArray &value = values[members];
            name = names[i];
            rows.Text(i, value);
            if (rewriter(i, rows, name, value))
                ++members;
        }
        if (first || arrangedNames.size() != members || !std::equal(arrangedNames.begin(), arrangedNames.end(), memberNames.begin())) {
            arrangedNames = memberNames.mid(0, members);
            layout.Arrange(arrangedNames);
        }
        text.resize(0);
        layout.Write(text, first, [&values](QByteArray &out, int member) {
            out += '"';
            AppendJsonEscaped(out, values[member].constData(), values[member].size());
            out += '"';
        });
        if (!HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size())))
            return false;
        ++sent;
    }
    return true;
}

// Sends the rows of a prepared statement as WriteQueryAsJson sends a
// query's, byte for byte (its first step already taken: StepAhead).
bool WriteNativeRowsAsJson(TQK_HTTPSession *session, int totalCount, Database::TSQLiteRows &rows,
                           const TNativeRowRewriter &rewriter)
{
    if (!WriteJsonHead(session, totalCount))
        return false;
    qint64 sent = 0;
    const bool written = rewriter ? WriteRewrittenNativeRows(session, rows, rewriter, sent)
                                  : WritePlainNativeRows(session, rows, sent);
    return written && RowsEnded(session, sent, rows.Error()) && HTTPd_WriteString(session, "]\n}\n\n");
}

// What a JSON log row makes of each column of its statement: the id stays
// or goes as asked, the date takes the time and the zone offset after it
// as "dateTime", the time and the zone offset go.
enum class TLogColumnUse { Keep, Drop, DateTime };

TLogColumnUse LogColumnUse(int column, bool keepId)
{
    switch (column) {
    case 0:
        return keepId ? TLogColumnUse::Keep : TLogColumnUse::Drop;
    case 1:
        return TLogColumnUse::DateTime;
    case 2:
    case 9:
        return TLogColumnUse::Drop;
    default:
        return TLogColumnUse::Keep;
    }
}

// AddLogDateTime for rows read through SQLite's own interface.
TNativeRowRewriter AddNativeLogDateTime(bool keepId)
{
    return [keepId, time = QByteArray()](int column, const Database::TSQLiteRows &row, QByteArray &name,
                                         QByteArray &value) mutable {
        const TLogColumnUse use = LogColumnUse(column, keepId);
        if (use == TLogColumnUse::DateTime) {
            name = QByteArrayLiteral("dateTime");
            row.Text(2, time);
            value += 'T';
            value += time;
            value += UtcOffsetText(row.DriverValue(9).toInt()).toLatin1();
        }
        return use != TLogColumnUse::Drop;
    };
}

// The number of all matching rows, from the count statement; -1 when it
// fails.
int NativeCount(Database::TQKSQLite &sqlite, const TLogStatements &statements)
{
    int total = -1;
    const Database::TSQLiteStatementLoan count = sqlite.LendStatement(statements.count, statements.countValues);
    if (!count.Get()) {
        qDebug().noquote() << count.Error();
    } else {
        Database::TSQLiteRows counted(count);
        if (counted.Next())
            counted.Integer(0, total);
    }
    return total;
}

void RunNativeLogRequest(TQK_HTTPSession *session, Database::TQKSQLite &sqlite, const TLogStatements &statements,
                         const TNativeRowRewriter &rewriter)
{
    // The connection keeps the statements: a request made again (a page
    // refreshed, the next page) neither parses nor plans them again.
    Database::TSQLiteStatementLoan select;
    if (statements.countInPage)
        select = sqlite.LendStatement(statements.select, statements.selectValues);
    // Without a select that counts, the count runs first, as its own
    // statement, and its failure is the reply.
    int total = -1;
    if (statements.totalCount && !select.Get()) {
        total = NativeCount(sqlite, statements);
        if (total < 0) {
            WriteJsonError(session, QStringLiteral("Unable to get total row count."));
            return;
        }
    }
    if (!select.Get())
        select = sqlite.LendStatement(statements.select, statements.selectValues);
    if (!select.Get()) {
        qDebug().noquote() << select.Error();
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return;
    }
    Database::TSQLiteRows rows(select);
    // The first row is read before anything is sent: a step that fails
    // there is the reply.
    const bool any = rows.StepAhead();
    if (rows.Failed()) {
        AnswerQueryFailure(session, 0, rows.Error());
        return;
    }
    if (statements.countInPage) {
        // Every row carries the count; a page without rows asks the count
        // statement.
        rows.HideLastColumns(1);
        if (total < 0 && any)
            rows.Integer(rows.ColumnCount(), total);
        if (total < 0 && (total = NativeCount(sqlite, statements)) < 0) {
            WriteJsonError(session, QStringLiteral("Unable to get total row count."));
            return;
        }
    }
    WriteNativeRowsAsJson(session, total, rows, rewriter);
}

} // namespace

QByteArray CsvField(const QString &value)
{
    bool plainNumber = false;
    value.toDouble(&plainNumber);
    const bool formula = !plainNumber && !value.isEmpty() &&
                         (value[0] == QLatin1Char('=') || value[0] == QLatin1Char('+') ||
                          value[0] == QLatin1Char('-') || value[0] == QLatin1Char('@'));
    const QByteArray bytes = value.toLocal8Bit();
    const bool quoted = formula || bytes.contains(',') || bytes.contains('"') || bytes.contains('\r') ||
                        bytes.contains('\n');
    if (!quoted)
        return bytes;
    QByteArray field = "\"";
    if (formula)
        field += '\'';
    field += QByteArray(bytes).replace('"', "\"\"");
    field += '"';
    return field;
}

bool WriteQueryAsCsv(TQK_HTTPSession *session, QSqlQuery &query, const QString &fileName, const TRowRewriter &rewriter)
{
    bool more = false;
    if (!FirstRow(session, query, more))
        return false;
    SetAttachmentHeaders(session, fileName);
    const QStringList names = ColumnNames(query);
    TLogRowValues row(names.size());
    qint64 rows = 0;
    QByteArray line;
    for (; more; more = NextRow(session, query)) {
        ReadRow(query, row);
        line.clear();
        if (rows > 0)
            line += '\n';
        bool firstColumn = true;
        for (int i = 0; i < row.size(); ++i) {
            QString name = names[i];
            QString value = row[i].toString();
            if (rewriter && !rewriter(i, row, name, value))
                continue;
            if (!firstColumn)
                line += ',';
            firstColumn = false;
            line += CsvField(value);
        }
        if (!HTTPd_WriteBytes(session, line.constData(), uint32_t(line.size()))) {
            qDebug().noquote() << QStringLiteral("%1: the client left after %2 rows; no more rows are read")
                                      .arg(fileName)
                                      .arg(rows);
            return false;
        }
        ++rows;
    }
    return RowsEnded(session, rows, StepError(query));
}

QString UtcOffsetText(int seconds)
{
    const qint64 magnitude = seconds < 0 ? -qint64(seconds) : qint64(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02lld:%02lld", seconds < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return QString::fromLatin1(text);
}

TRowRewriter AddLogDateTime(bool keepId)
{
    return [keepId](int column, const TLogRowValues &row, QString &name, QString &value) {
        const TLogColumnUse use = LogColumnUse(column, keepId);
        if (use == TLogColumnUse::DateTime) {
            name = QStringLiteral("dateTime");
            value = value + QLatin1Char('T') + row.value(2).toString() + UtcOffsetText(row.value(9).toInt());
        }
        return use != TLogColumnUse::Drop;
    };
}

namespace {

// The statements for the connection's database; an error reply and false
// when the request is refused. A SQLite connection keeps the statements it
// was given for a request's text (endpoint names it): the same request
// again, as a refreshed page sends it, takes them without reading its
// query again; those made with a look at the rows only until the file
// changes.
template <typename TMake>
bool MakeStatements(TQK_HTTPSession *session, TMake make, const QString &endpoint, TLogStatements &statements)
{
    Database::TQVSDatabase *database = SessionDatabase(session);
    Database::TQKSQLBase *backend = database ? database->GetBackend() : nullptr;
    if (!backend) {
        WriteJsonError(session, QStringLiteral("Database query failed."));
        return false;
    }
    auto *sqlite = database->IsOpen() ? dynamic_cast<Database::TQKSQLite *>(backend) : nullptr;
    const QString key = sqlite ? endpoint + QString::fromUtf8(session->query) : QString();
    if (sqlite) {
        QVariant kept = sqlite->GetKept(key);
        if (!kept.isValid())
            kept = sqlite->GetRemembered(key);
        if (kept.isValid()) {
            statements = kept.value<TLogStatements>();
            return true;
        }
    }
    // What the statements are made of is read after this: a commit made
    // meanwhile leaves them unkept.
    const QByteArray stateBefore = sqlite ? sqlite->FileState() : QByteArray();
    statements = make(SessionQuery(session), *backend);
    if (!statements.error.isEmpty()) {
        WriteJsonError(session, statements.error);
        return false;
    }
    if (sqlite) {
        if (statements.readsRows)
            sqlite->Remember(key, QVariant::fromValue(statements), stateBefore);
        else
            sqlite->Keep(key, QVariant::fromValue(statements));
    }
    return true;
}

} // namespace

void cgi_deviceLog(TQK_HTTPSession *session)
{
    TLogStatements statements;
    if (MakeStatements(session, MakeDeviceLogStatements, QStringLiteral("deviceLog?"), statements))
        RunLogRequest(session, statements, AddLogDateTime(true), AddLogDateTime(false), AddNativeLogDateTime(true));
}

void cgi_systemLog(TQK_HTTPSession *session)
{
    TLogStatements statements;
    if (!MakeStatements(session, MakeSystemLogStatements, QStringLiteral("systemLog?"), statements))
        return;
    const TRowRewriter escapeLineBreaks = [](int column, const TLogRowValues &, QString &, QString &value) {
        if (column == 2) {
            value.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
            value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        }
        return true;
    };
    RunLogRequest(session, statements, nullptr, escapeLineBreaks, nullptr);
}

} // namespace Server
} // namespace Quorvel
