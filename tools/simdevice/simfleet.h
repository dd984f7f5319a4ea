// Simulated device fleet: many simulated devices in one process, their connections (listening as devices do, or connecting out to a server), fault modes and the text control interface.
//
// One event loop serves every device and connection, so a process holds
// thousands of connections. Each device listens on its own port (the
// device's own mode) or connects out to a server's device port and
// reconnects after a drop; either plain TCP or TLS. Tests steer the fleet
// with one-line text commands (Execute; README.md lists them): add devices,
// set their state and faults, fill their logs, read their request logs.
// Thread: everything runs on the thread that created the fleet.
#pragma once
#include "tools/simdevice/simdevice.h"

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

class QTcpSocket;

namespace QvSim {

struct TFleetOptions {
    /** Connect out to this server (empty: listen instead). */
    QString connectHost;
    quint16 connectPort = 0;
    /** First listening port; devices take consecutive ports (0: any free). */
    quint16 listenPort = 0;
    bool tls = false;
    QString certFile;
    QString keyFile;
    /** Connect mode with TLS: the server's certificate must chain to this. */
    QString caFile;
    int reconnectMs = 500;
    QString firmware = QStringLiteral("1.08.00");
    qint64 firstSerial = 10000001;
};

class TSimFleet;
class TSimListener;

/** Connection-level fault of one device. */
struct TSimFault {
    enum eKind { None, Silent, DropAfter, DropMid, Garbage, Trickle, StallOn };
    int kind = None;
    int number = 0;      // DropAfter: requests answered first; Trickle: ms per byte
    QString pattern;     // DropMid, StallOn: request text that triggers it
    int count = 0;       // DropMid, StallOn: how many times (StallOn: 0 for always)
    int answered = 0;    // requests answered since the fault was set
};

struct TSimSlot {
    std::unique_ptr<TSimDevice> device;
    TSimFault fault;
    TSimListener *listener = nullptr;
    QList<QPointer<QTcpSocket>> sockets;
    /** Connect mode: reconnect after a drop. */
    bool reconnect = true;
    int connections = 0;
};

class TSimFleet : public QObject
{
    Q_OBJECT
public:
    explicit TSimFleet(const TFleetOptions &options, QObject *parent = nullptr);
    ~TSimFleet() override;

    /** Runs one control command and returns its one-line answer ("ok ..."
     *  or "error ..."). */
    QString Execute(const QString &line);

    int DeviceCount() const { return int(m_slots.size()); }
    TSimDevice *Device(int index) { return m_slots.at(size_t(index))->device.get(); }

signals:
    void QuitRequested();

private:
    friend class TSimListener;
    QString AddDevices(int count, const QString &serial, const QString &firmware);
    QList<int> Select(const QString &which) const;
    QString Set(TSimSlot &slot, const QString &key, const QString &value);
    void Adopt(int index, QTcpSocket *socket);
    void ConnectOut(int index);
    void PumpConnects();
    void OnReadyRead(int index, QTcpSocket *socket);
    void Trickle(QTcpSocket *socket, const QByteArray &bytes, int msPerByte);

    TFleetOptions m_options;
    std::vector<std::unique_ptr<TSimSlot>> m_slots;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<QSslCertificate> m_ca;
    std::deque<int> m_pendingConnects;
    QTimer m_connectPump;
};

/** The listening socket of one device (plain or TLS). */
class TSimListener : public QTcpServer
{
    Q_OBJECT
public:
    TSimListener(TSimFleet *fleet, int index) : QTcpServer(fleet), m_fleet(fleet), m_index(index) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TSimFleet *m_fleet;
    int m_index;
};

} // namespace QvSim
