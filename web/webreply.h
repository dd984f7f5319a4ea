// Reply helpers shared by the web API's endpoint handlers: JSON replies,
// the JSON error reply, downloads, and the request's query items.
//
// Every reply is chunked; an error is status 404 with {"error": message}
// (500 for a query the database failed to run).
// Handlers run on the connection's own thread; nothing here keeps state.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>

#include "web/httpd/httpd.h"

namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

/** A web connection thread's database connection, opened when a request
 *  first asks for it: most connections (the status badge, the client's own
 *  files) never do, and opening one is the dearest part of their reply
 *  while the file is busy. The thread keeps it for the connections it
 *  serves next. The session's userData points to it. */
class TSessionDatabase
{
public:
    using TOpen = std::function<std::unique_ptr<Database::TQVSDatabase>()>;

    explicit TSessionDatabase(TOpen open) : m_open(std::move(open)) {}
    /** One that lends a connection its caller keeps open (tests, fuzzing). */
    explicit TSessionDatabase(Database::TQVSDatabase *borrowed) : m_borrowed(borrowed) {}
    ~TSessionDatabase();
    TSessionDatabase(const TSessionDatabase &) = delete;
    TSessionDatabase &operator=(const TSessionDatabase &) = delete;

    /** The connection, opened at the first call; null when it cannot be made. */
    Database::TQVSDatabase *Get();
    /** True once an open was tried and gave no open connection. */
    bool Failed() const;
    /** Closes the connection; the next Get opens one again. */
    void Close();
    /** Hands the page cache's memory back while the connection waits for
     *  its next use (SQLite; nothing otherwise). */
    void ReleaseMemory();
    /** The connection's page cache from now on, in KiB (0: the database's
     *  own): set on the open connection, and on each one opened later. */
    void SetPageCache(int kiB);

private:
    TOpen m_open;
    std::unique_ptr<Database::TQVSDatabase> m_database;
    Database::TQVSDatabase *m_borrowed = nullptr;
    bool m_tried = false;
    int m_pageCacheKiB = 0;
};

/** The connection's database (null when the server has no settings). */
Database::TQVSDatabase *SessionDatabase(TQK_HTTPSession *session);

/** The request's query as a URL query (percent-decoding left to its readers). */
QUrlQuery SessionQuery(const TQK_HTTPSession *session);

/** Sets up a 200 reply of the type, chunked, and sends its head. */
void StartReply(TQK_HTTPSession *session, int32_t contentType);

/** Writes text (UTF-8) into the reply body. */
void WriteText(TQK_HTTPSession *session, const QString &text);

/** The object (or array) as indented JSON, then one more line break. No head. */
void WriteJsonReply(TQK_HTTPSession *session, const QJsonObject &object);
void WriteJsonReply(TQK_HTTPSession *session, const QJsonArray &array);

/** A JSON reply with head: the object, or the array. */
void SendJson(TQK_HTTPSession *session, const QJsonObject &object);
void SendJson(TQK_HTTPSession *session, const QJsonArray &array);

/** Status 404 (or the one given) with {"error": message}; the message also
 *  goes to the debug output. */
void WriteJsonError(TQK_HTTPSession *session, const QString &message, int32_t status = 404);

/** Sets up a download of fileName (its type from the extension, chunked,
 *  the name as the attachment) and sends the head. */
void SetAttachmentHeaders(TQK_HTTPSession *session, const QString &fileName);

} // namespace Server
} // namespace Quorvel
