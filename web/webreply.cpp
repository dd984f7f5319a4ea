// Reply helpers of the web API.
#include "web/webreply.h"

#include <QDebug>
#include <QJsonDocument>

#include "data/svsdatabase.h"
#include "foundation/sql/sqlite.h"

namespace Quorvel {
namespace Server {

TSessionDatabase::~TSessionDatabase() = default;

Database::TQVSDatabase *TSessionDatabase::Get()
{
    if (!m_tried) {
        m_tried = true;
        if (m_open)
            m_database = m_open();
        // The connection reads the file through its page cache, never a
        // memory map (PRAGMA mmap_size): a commit by another connection
        // empties the cache either way, and SQLite then also drops the
        // whole map, so every page a search reads faults in again, many
        // times slower than reading it into the cache anew.
        if (m_database && m_database->IsOpen() && m_pageCacheKiB > 0)
            m_database->GetBackend()->SetLastingCache(m_pageCacheKiB);
    }
    return m_borrowed ? m_borrowed : m_database.get();
}

bool TSessionDatabase::Failed() const
{
    return !m_borrowed && m_tried && (!m_database || !m_database->IsOpen());
}

void TSessionDatabase::Close()
{
    m_database.reset();
    m_tried = false;
}

void TSessionDatabase::SetPageCache(int kiB)
{
    if (kiB == m_pageCacheKiB)
        return;
    m_pageCacheKiB = kiB;
    // A smaller cache gives its pages beyond the new size back at once.
    if (m_database && m_database->IsOpen() && kiB > 0)
        m_database->GetBackend()->SetLastingCache(kiB);
}

void TSessionDatabase::ReleaseMemory()
{
    if (!m_database || !m_database->IsOpen())
        return;
    if (auto *sqlite = dynamic_cast<Database::TQKSQLite *>(m_database->GetBackend()))
        sqlite->ReleaseMemory();
}

Database::TQVSDatabase *SessionDatabase(TQK_HTTPSession *session)
{
    auto *database = static_cast<TSessionDatabase *>(session->userData);
    return database ? database->Get() : nullptr;
}

QUrlQuery SessionQuery(const TQK_HTTPSession *session)
{
    return QUrlQuery(QString::fromUtf8(session->query));
}

void StartReply(TQK_HTTPSession *session, int32_t contentType)
{
    HTTPd_SetResponse(session, contentType, 0, true);
    HTTPd_SendHeaders(session, true);
}

void WriteText(TQK_HTTPSession *session, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    HTTPd_WriteBytes(session, bytes.constData(), uint32_t(bytes.size()));
}

void WriteJsonReply(TQK_HTTPSession *session, const QJsonObject &object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented) + '\n';
    HTTPd_WriteBytes(session, bytes.constData(), uint32_t(bytes.size()));
}

void WriteJsonReply(TQK_HTTPSession *session, const QJsonArray &array)
{
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Indented) + '\n';
    HTTPd_WriteBytes(session, bytes.constData(), uint32_t(bytes.size()));
}

void SendJson(TQK_HTTPSession *session, const QJsonObject &object)
{
    StartReply(session, HTTPD_TYPE_JSON);
    WriteJsonReply(session, object);
}

void SendJson(TQK_HTTPSession *session, const QJsonArray &array)
{
    StartReply(session, HTTPD_TYPE_JSON);
    WriteJsonReply(session, array);
}

void WriteJsonError(TQK_HTTPSession *session, const QString &message, int32_t status)
{
    qDebug().noquote() << message;
    HTTPd_SetResponse(session, HTTPD_TYPE_JSON, 0, true);
    session->status = status;
    HTTPd_SendHeaders(session, true);
    WriteJsonReply(session, QJsonObject{{QStringLiteral("error"), message}});
}

void SetAttachmentHeaders(TQK_HTTPSession *session, const QString &fileName)
{
    const QByteArray name = fileName.toLocal8Bit();
    HTTPd_SetResponse(session, HTTPd_ContentTypeFromExtension(name.constData()), 0, true);
    session->attachmentName = name.constData(); // read only by the head written below
    HTTPd_SendHeaders(session, true);
    session->attachmentName = nullptr;
}

} // namespace Server
} // namespace Quorvel
