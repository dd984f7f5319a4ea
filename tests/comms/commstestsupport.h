// Helpers of the device-client tests over loopback: a recording peer that
// answers every request with a success page, a manager connected to a port,
// and the simulated device (what needs no socket is in commspages.h).
#pragma once
#include "comms/commsapi.h"
#include "comms/commsethernet.h"
#include "tests/comms/commspages.h"
#include "tests/support/simdeviceprocess.h"
#include "tests/support/waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace QvTest {

/** A loopback peer that records every request it receives and answers each
 *  with a success page named after the requested page (or with the reply
 *  set for the next request). */
class TRecordingPeer : public QObject
{
public:
    TRecordingPeer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_socket = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
            }
        });
    }
    quint16 Port() const { return m_server.serverPort(); }
    /** Every request as received, in order. */
    QList<QByteArray> requests;
    /** Raw bytes to answer the next requests with, first one first. */
    QList<QByteArray> replies;
    /** Answer nothing (the client then times out). */
    bool silent = false;
    QTcpSocket *Socket() const { return m_socket; }

    /** The request lines (first line of each request, without "GET " and
     *  " HTTP/1.1"). */
    QStringList Targets() const
    {
        QStringList out;
        for (const QByteArray &r : requests) {
            const QByteArray line = r.left(r.indexOf("\r\n"));
            out << QString::fromLatin1(line.mid(4, line.size() - 4 - 9));
        }
        return out;
    }

private:
    void Serve(QTcpSocket *socket)
    {
        m_buffer += socket->readAll();
        int end;
        while ((end = m_buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray request = m_buffer.left(end + 4);
            m_buffer.remove(0, end + 4);
            requests.append(request);
            if (silent)
                continue;
            if (!replies.isEmpty()) {
                socket->write(replies.takeFirst());
                continue;
            }
            QByteArray target = request.mid(4, request.indexOf(" HTTP/1.1") - 4);
            if (target.startsWith('/'))
                target.remove(0, 1);
            const int q = target.indexOf('?');
            socket->write(SuccessPage(q < 0 ? target : target.left(q)));
        }
    }
    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
};

/** Opens the manager's own socket to 127.0.0.1:port and waits until it is
 *  connected. */
inline bool ConnectTo(Quorvel::TCommsManager &manager, quint16 port)
{
    Quorvel::TCommsManagerSettings settings = manager.GetConfig();
    settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(port));
    if (!manager.SetConfig(settings))
        return false;
    return manager.OpenConnectionBlocking();
}

/** A simulated device (listening) with a client connected to it. */
struct TSimDeviceSession {
    TSimDeviceProcess sim;
    std::unique_ptr<Quorvel::TCommsAPI> api;

    /** Starts one device and connects to it; extra arguments go to the program. */
    bool Start(const QStringList &extra = {})
    {
        Quorvel::SetDevicePayloadKey(TestPayloadKey());
        if (!sim.Start(QStringList{QStringLiteral("--listen"), QStringLiteral("0"), QStringLiteral("--count"),
                                   QStringLiteral("1")}
                       + extra))
            return false;
        if (!sim.Command(QStringLiteral("set all payloadkey=") + QString::fromLatin1(TestPayloadKey())).startsWith(QLatin1String("ok")))
            return false;
        api = std::make_unique<Quorvel::TCommsAPI>();
        return ConnectTo(*api, sim.Port());
    }
};

} // namespace QvTest
