/*
 * Puts simulated devices on the network and steers them with text commands. Execute parses a
 * command line, picks slots through Select and changes them directly or through Set; AddDevices
 * gives each new slot a listener or queues it to dial out. Both ways end in Adopt, which ties a
 * socket to its slot index, and OnReadyRead then cuts requests out of the stream, gets the
 * device's reply and applies the slot's fault. The fault sits in the slot, not the socket, so its
 * counters carry over to the next connection. Slots are appended and not removed here, so an index
 * captured by a lambda stays valid.
 */
#include "tools/simdevice/simfleet.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

namespace QvSim {

namespace {

// Any other text, "true" and "ON" included, counts as off and raises no error.
bool OnOff(const QString &value) { return value == QLatin1String("on") || value == QLatin1String("1"); }

// Commands are split at spaces, and some values at colons too, so text holding such characters
// travels percent-encoded and is decoded after that split: "low%20flow" becomes "low flow".
QString Decode(const QString &value)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value.toUtf8()));
}

} // namespace

// Replaces the default QTcpServer handling, which would queue a plain socket as a pending
// connection. Here the socket goes straight to the fleet under this listener's device index.
void TSimListener::incomingConnection(qintptr descriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_fleet->m_options.tls) {
        auto *ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(descriptor)) {
            // Not adopted yet, so no handler would ever release this socket; it has to be deleted
            // here.
            delete ssl;
            return;
        }
        ssl->setLocalCertificate(m_fleet->m_certificate);
        ssl->setPrivateKey(m_fleet->m_key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        // The certificate and key must be set before this call. It returns at once and the
        // handshake runs on the event loop, so Adopt below still connects its handlers in time.
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
    }
    m_fleet->Adopt(m_index, socket);
}

// The certificate files are read once, so later changes on disk have no effect on a running fleet.
// A file that cannot be opened leaves its member null and construction goes on.
TSimFleet::TSimFleet(const TFleetOptions &options, QObject *parent) : QObject(parent), m_options(options)
{
    if (m_options.tls) {
        QFile cert(m_options.certFile);
        if (cert.open(QIODevice::ReadOnly))
            m_certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
        QFile key(m_options.keyFile);
        if (key.open(QIODevice::ReadOnly))
            m_key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
        // An empty list is meaningful: ConnectOut then accepts whatever certificate the server
        // shows.
        if (!m_options.caFile.isEmpty())
            m_ca = QSslCertificate::fromPath(m_options.caFile, QSsl::Pem);
    }
    // Many devices connect in small groups, so a server's accept backlog is
    // not flooded at start.
    m_connectPump.setInterval(5);
    connect(&m_connectPump, &QTimer::timeout, this, &TSimFleet::PumpConnects);
}

TSimFleet::~TSimFleet()
{
    for (auto &slot : m_slots)
        for (const QPointer<QTcpSocket> &socket : slot->sockets)
            if (socket)
                socket->abort();
}

// Takes "all", a zero-based index such as "#3", or an exact serial. A serial can match several
// slots, because Set may give any text to any device; the index form reaches a device whatever its
// serial says. No match gives an empty list, which Execute reports as an error.
QList<int> TSimFleet::Select(const QString &which) const
{
    QList<int> list;
    if (which == QLatin1String("all")) {
        for (int i = 0; i < int(m_slots.size()); ++i)
            list << i;
    } else if (which.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const int i = which.mid(1).toInt(&ok);
        if (ok && i >= 0 && i < int(m_slots.size()))
            list << i;
    } else {
        for (int i = 0; i < int(m_slots.size()); ++i)
            if (m_slots[size_t(i)]->device->serial == which)
                list << i;
    }
    return list;
}

QString TSimFleet::AddDevices(int count, const QString &serial, const QString &firmware)
{
    // Without a given serial the numbering continues from the fleet size: with firstSerial 100 and
    // three slots present, the next device becomes 00000103.
    qint64 next = serial.isEmpty() ? m_options.firstSerial + qint64(m_slots.size()) : serial.toLongLong();
    QStringList added;
    for (int n = 0; n < count; ++n) {
        const int index = int(m_slots.size());
        auto slot = std::make_unique<TSimSlot>();
        slot->device = std::make_unique<TSimDevice>(QStringLiteral("%1").arg(next++, 8, 10, QLatin1Char('0')));
        slot->device->firmware = firmware.isEmpty() ? m_options.firmware : firmware;
        m_slots.push_back(std::move(slot));
        // Refers to the slot object itself, not to the vector element, so it stays valid when
        // m_slots grows.
        TSimSlot &s = *m_slots.back();
        quint16 port = 0;
        if (m_options.connectHost.isEmpty()) {
            s.listener = new TSimListener(this, index);
            // With a base port of 9000 the device at index 2 listens on 9002. A base of 0 lets the
            // system choose a free port, which is why the real one is read back after listening.
            const quint16 wanted = m_options.listenPort ? quint16(m_options.listenPort + index) : 0;
            if (!s.listener->listen(QHostAddress::LocalHost, wanted))
                return QStringLiteral("error cannot listen on port %1").arg(wanted);
            port = s.listener->serverPort();
        } else {
            // Dialling waits for the timer, so this command returns before any connection is up
            // and the reply shows port 0 for the device.
            m_pendingConnects.push_back(index);
            if (!m_connectPump.isActive())
                m_connectPump.start();
        }
        added << QStringLiteral("%1:%2").arg(s.device->serial).arg(port);
    }
    return QStringLiteral("ok ") + added.join(QLatin1Char(' '));
}

// Each tick starts at most 100 connects: 250 waiting devices go out as 100, 100 and 50 over three
// ticks. The timer stops once the queue is empty, and AddDevices starts it again.
void TSimFleet::PumpConnects()
{
    for (int n = 0; n < 100 && !m_pendingConnects.empty(); ++n) {
        const int index = m_pendingConnects.front();
        m_pendingConnects.pop_front();
        ConnectOut(index);
    }
    if (m_pendingConnects.empty())
        m_connectPump.stop();
}

void TSimFleet::ConnectOut(int index)
{
    TSimSlot &slot = *m_slots[size_t(index)];
    // Tested here as well as in the handlers that schedule a redial, since the setting may have
    // been switched off while the delay was running.
    if (!slot.reconnect)
        return;
    QTcpSocket *socket = nullptr;
    if (m_options.tls) {
        auto *ssl = new QSslSocket(this);
        // Without CA certificates any server certificate passes. With them the default client mode
        // stays on, so the chain must lead to one of m_ca and the name must match connectHost.
        if (m_ca.isEmpty()) {
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        } else {
            QSslConfiguration config = ssl->sslConfiguration();
            config.setCaCertificates(m_ca);
            ssl->setSslConfiguration(config);
            ssl->setPeerVerifyName(m_options.connectHost);
        }
        socket = ssl;
        // Adopted before connecting, so a failure at any point already finds the handlers that
        // clean up and redial.
        Adopt(index, socket);
        ssl->connectToHostEncrypted(m_options.connectHost, m_options.connectPort);
    } else {
        socket = new QTcpSocket(this);
        Adopt(index, socket);
        socket->connectToHost(m_options.connectHost, m_options.connectPort);
    }
}

// Gives a socket its place in the slot and its handlers. The lambdas look the slot up by index
// each time they run.
void TSimFleet::Adopt(int index, QTcpSocket *socket)
{
    TSimSlot &slot = *m_slots[size_t(index)];
    slot.sockets.append(socket);
    // Never lowered. For outgoing devices it also counts attempts that fail later, since adoption
    // comes before the connect.
    ++slot.connections;
    connect(socket, &QTcpSocket::readyRead, this, [this, index, socket] { OnReadyRead(index, socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, index, socket] {
        TSimSlot &s = *m_slots[size_t(index)];
        s.sockets.removeAll(socket);
        // The socket is still emitting its own signal, so it must not be deleted directly.
        socket->deleteLater();
        // Only a dialling device reconnects by itself; a listening one waits for its peer to come
        // back.
        if (!m_options.connectHost.isEmpty() && s.reconnect)
            QTimer::singleShot(m_options.reconnectMs, this, [this, index] { ConnectOut(index); });
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, index, socket](QAbstractSocket::SocketError) {
        // An error on a socket that is not yet unconnected is left to the disconnected handler.
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return;
        // A connect that failed never reports disconnected.
        TSimSlot &s = *m_slots[size_t(index)];
        // If the disconnected handler has already removed the socket, going on would schedule a
        // second redial and leave the device with two connections.
        if (!s.sockets.contains(socket))
            return;
        s.sockets.removeAll(socket);
        socket->deleteLater();
        if (!m_options.connectHost.isEmpty() && s.reconnect)
            QTimer::singleShot(m_options.reconnectMs, this, [this, index] { ConnectOut(index); });
    });
}

// Sends a reply one byte per timer tick, so 200 bytes at 10 ms take about two seconds. The timer
// is a child of the socket and dies with it, which ends the sending when the connection goes.
void TSimFleet::Trickle(QTcpSocket *socket, const QByteArray &bytes, int msPerByte)
{
    QPointer<QTcpSocket> guarded(socket);
    auto *timer = new QTimer(socket);
    // Shared storage, because a lambda that is not mutable cannot change a plain captured integer.
    auto offset = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, socket, [guarded, timer, bytes, offset] {
        // The tick after the last byte lands here and retires the timer.
        if (!guarded || *offset >= bytes.size()) {
            timer->deleteLater();
            return;
        }
        guarded->write(bytes.constData() + *offset, 1);
        ++*offset;
    });
    // An interval of 0 would fire on every pass of the event loop, so 1 ms is the floor.
    timer->start(std::max(1, msPerByte));
}

// TCP may deliver half a request or several at once. The loop handles each complete request in
// turn and returns when no full header is left. Checks that run before Handle keep the request
// from the device; those after it spoil only the delivery, so the device's state has already moved
// on.
void TSimFleet::OnReadyRead(int index, QTcpSocket *socket)
{
    TSimSlot &slot = *m_slots[size_t(index)];
    for (;;) {
        // Peeking leaves an unfinished header in the socket buffer, to be seen again with the next
        // bytes.
        const QByteArray waiting = socket->peek(socket->bytesAvailable());
        const int end = waiting.indexOf("\r\n\r\n");
        if (end < 0) {
            // A peer that never ends its request cannot make the device hold
            // unbounded bytes.
            if (waiting.size() > 65536)
                socket->abort();
            return;
        }
        const QByteArray request = socket->read(end + 4);
        const QByteArray line = request.left(request.indexOf("\r\n"));
        const QList<QByteArray> parts = line.split(' ');
        // "GET /status.cgi? HTTP/1.1" splits into three parts. Anything else is dropped without a
        // reply.
        if (parts.size() < 3 || parts.at(0) != "GET")
            continue;
        const QByteArray target = parts.at(1);
        // A reference, so assigning a new TSimFault below clears the fault for the whole slot.
        TSimFault &fault = slot.fault;

        if (fault.kind == TSimFault::Silent) {
            // Logged here because the request does not reach Handle.
            slot.device->requestLog.append(QString::fromLatin1(target));
            continue;
        }
        if (fault.kind == TSimFault::StallOn
            && QString::fromLatin1(target).contains(fault.pattern, Qt::CaseInsensitive)) {
            // Read and never answered: the request times out at the peer.
            slot.device->requestLog.append(QString::fromLatin1(target));
            // A count of 2 stalls two matching requests and then clears the fault; a count of 0
            // stalls without end.
            if (fault.count > 0 && --fault.count == 0)
                fault = TSimFault();
            continue;
        }
        // With number 2, two requests are answered and the third closes the connection unseen by
        // the device. The fault is cleared first, so the peer is served normally when it comes
        // back.
        if (fault.kind == TSimFault::DropAfter && fault.answered >= fault.number) {
            fault = TSimFault();
            socket->abort();
            return;
        }
        const TSimReply reply = slot.device->Handle(target);
        ++fault.answered;
        if (fault.kind == TSimFault::Garbage) {
            QByteArray junk(64, '\0');
            for (char &c : junk)
                c = char(QRandomGenerator::global()->bounded(256));
            socket->write(junk);
            continue;
        }
        if (fault.kind == TSimFault::DropMid
            && QString::fromLatin1(target).contains(fault.pattern, Qt::CaseInsensitive)) {
            // Counts of 0 and 1 both fire once, unlike the stall above, where 0 has no end.
            if (--fault.count <= 0)
                fault = TSimFault();
            // A 300-byte reply is cut to 150. disconnectFromHost still sends what was written,
            // whereas abort would throw it away and the peer might see no partial reply at all.
            socket->write(reply.bytes.left(reply.bytes.size() / 2));
            socket->disconnectFromHost();
            return;
        }
        if (fault.kind == TSimFault::Trickle) {
            Trickle(socket, reply.bytes, fault.number);
            continue;
        }
        socket->write(reply.bytes);
    }
}

// Applies one key=value pair to a slot. An empty result means success; otherwise the text says
// what was wrong and Execute puts "error " before it.
QString TSimFleet::Set(TSimSlot &slot, const QString &key, const QString &value)
{
    TSimDevice &d = *slot.device;
    if (key == QLatin1String("firmware")) {
        d.firmware = value;
    } else if (key == QLatin1String("offset")) {
        d.clockOffsetSecs = value.toLongLong();
    } else if (key == QLatin1String("item")) {
        // The value reads "id:number", so item=12:500 sets item 12 to 500.
        const int id = value.section(QLatin1Char(':'), 0, 0).toInt();
        if (!d.SetConfigItem(id, value.section(QLatin1Char(':'), 1).toUInt()))
            return QStringLiteral("no configuration item ") + value;
    } else if (key == QLatin1String("sdcard")) {
        d.sdCardPresent = OnOff(value);
    } else if (key == QLatin1String("encrypt")) {
        d.encryptData = OnOff(value);
    } else if (key == QLatin1String("undecipherable")) {
        d.undecipherable = OnOff(value);
    } else if (key == QLatin1String("payloadkey")) {
        d.payloadKey = Decode(value).toUtf8();
    } else if (key == QLatin1String("serverkey")) {
        d.serverKey = Decode(value);
    } else if (key == QLatin1String("wrongkey")) {
        d.wrongKey = OnOff(value);
    } else if (key == QLatin1String("reconnect")) {
        // Switching this off also cancels a redial that is already waiting, because ConnectOut
        // tests it again.
        slot.reconnect = OnOff(value);
    } else if (key == QLatin1String("loginkey")) {
        // Only the low 16 bits are kept: 65537 becomes 1.
        d.loginKey = quint16(value.toUInt());
    } else if (key == QLatin1String("password")) {
        d.loginPassword = value.toUInt();
    } else if (key == QLatin1String("login")) {
        // All three numbers come in one setting, so the device never counts as configured with
        // only some of them: "3,7,11" gives multiply 3, add 7 and xor 11.
        const QStringList parts = value.split(QLatin1Char(','));
        if (parts.size() != 3)
            return QStringLiteral("login needs multiply,add,xor");
        d.loginMultiply = quint16(parts[0].toUInt());
        d.loginAdd = quint16(parts[1].toUInt());
        d.loginXor = quint16(parts[2].toUInt());
        d.loginConfigured = true;
    } else if (key == QLatin1String("serial")) {
        d.serial = Decode(value); // any text, as a faulty or hostile device may report
    } else if (key == QLatin1String("photoerror")) {
        // The last colon separates the count, so "a:b:3" is the text "a:b" given three times.
        // Without a colon the text is given once; a colon in a text without a count must be sent
        // as %3A.
        const int colon = value.lastIndexOf(QLatin1Char(':'));
        d.photoError = Decode(colon < 0 ? value : value.left(colon));
        d.photoErrorCount = colon < 0 ? 1 : value.mid(colon + 1).toInt();
    } else if (key == QLatin1String("logpage")) {
        const int colon = value.lastIndexOf(QLatin1Char(':'));
        const QString kind = Decode(colon < 0 ? value : value.left(colon));
        // An empty error text makes the device answer a plain page instead of a failure page, and
        // "ok" is how a command asks for that.
        d.logPageError = kind == QLatin1String("ok") ? QString() : kind;
        d.logPageCount = colon < 0 ? 1 : value.mid(colon + 1).toInt();
    } else if (key == QLatin1String("fault")) {
        const QStringList parts = value.split(QLatin1Char(':'));
        // Built apart and assigned at the end, so an unknown kind leaves the running fault as it
        // was, while a known one starts with fresh counters.
        TSimFault fault;
        const QString kind = parts.value(0);
        // Nothing to fill in: the default fault assigned below clears the slot.
        if (kind == QLatin1String("none")) {
        } else if (kind == QLatin1String("silent")) {
            fault.kind = TSimFault::Silent;
        } else if (kind == QLatin1String("dropafter")) {
            fault.kind = TSimFault::DropAfter;
            fault.number = parts.value(1).toInt();
        } else if (kind == QLatin1String("dropmid")) {
            fault.kind = TSimFault::DropMid;
            fault.pattern = Decode(parts.value(1));
            fault.count = parts.size() > 2 ? parts.value(2).toInt() : 1;
        } else if (kind == QLatin1String("stallon")) {
            fault.kind = TSimFault::StallOn;
            fault.pattern = Decode(parts.value(1));
            // The default is 0, a stall without end, while dropmid above defaults to a single cut.
            fault.count = parts.size() > 2 ? parts.value(2).toInt() : 0;
        } else if (kind == QLatin1String("garbage")) {
            fault.kind = TSimFault::Garbage;
        } else if (kind == QLatin1String("trickle")) {
            fault.kind = TSimFault::Trickle;
            fault.number = parts.size() > 1 ? parts.value(1).toInt() : 10;
        } else {
            return QStringLiteral("unknown fault ") + kind;
        }
        slot.fault = fault;
    } else {
        return QStringLiteral("unknown setting ") + key;
    }
    return QString();
}

// Takes one command line and returns one reply starting with "ok" or "error". The commands that
// concern the whole fleet come first; the others need a device selector as their second word.
QString TSimFleet::Execute(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("error empty command");
    const QString command = words.at(0);

    if (command == QLatin1String("quit")) {
        emit QuitRequested();
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("add")) {
        int count = 1;
        QString serial;
        QString firmware;
        for (int i = 1; i < words.size(); ++i) {
            const QString &w = words.at(i);
            // Words may come in any order, and a bare word is the count. Text that is no number
            // turns into 0 and is refused below.
            if (w.startsWith(QLatin1String("serial=")))
                serial = w.mid(7);
            else if (w.startsWith(QLatin1String("firmware=")))
                firmware = w.mid(9);
            else
                count = w.toInt();
        }
        if (count < 1)
            return QStringLiteral("error count must be at least 1");
        return AddDevices(count, serial, firmware);
    }
    if (command == QLatin1String("list")) {
        QStringList out;
        for (const auto &slot : m_slots)
            out << QStringLiteral("%1:%2").arg(slot->device->serial).arg(slot->listener ? slot->listener->serverPort() : 0);
        return QStringLiteral("ok ") + out.join(QLatin1Char(' '));
    }
    if (command == QLatin1String("stats")) {
        int connections = 0;
        qint64 requests = 0;
        qint64 served = 0;
        for (const auto &slot : m_slots) {
            // A slot can also hold sockets that are still connecting or closing, so only the
            // connected state counts.
            for (const auto &socket : slot->sockets)
                if (socket && socket->state() == QAbstractSocket::ConnectedState)
                    ++connections;
            requests += slot->device->requestCount;
            // The set holds each record number once, so a log downloaded twice does not raise the
            // figure.
            served += slot->device->servedRecords.size();
        }
        return QStringLiteral("ok devices=%1 connected=%2 requests=%3 served=%4")
            .arg(m_slots.size())
            .arg(connections)
            .arg(requests)
            .arg(served);
    }
    if (words.size() < 2)
        return QStringLiteral("error missing device");
    const QList<int> selected = Select(words.at(1));
    if (selected.isEmpty())
        return QStringLiteral("error no such device ") + words.at(1);

    if (command == QLatin1String("set")) {
        // The first problem ends the command, and settings applied before it stay in force, on
        // earlier devices as well.
        for (int i : selected)
            for (int w = 2; w < words.size(); ++w) {
                // Split at the first equals sign, so a value may contain more of them.
                const int eq = words.at(w).indexOf(QLatin1Char('='));
                if (eq < 0)
                    return QStringLiteral("error expected key=value: ") + words.at(w);
                const QString problem = Set(*m_slots[size_t(i)], words.at(w).left(eq), words.at(w).mid(eq + 1));
                if (!problem.isEmpty())
                    return QStringLiteral("error ") + problem;
            }
        return QStringLiteral("ok");
    }
    // Dialling devices come back after reconnectMs unless their reconnect setting is off.
    if (command == QLatin1String("drop")) {
        for (int i : selected)
            for (const auto &socket : m_slots[size_t(i)]->sockets)
                if (socket)
                    socket->abort();
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("requests")) {
        // Reading and clearing the request log concern the first selected device only.
        TSimDevice &d = *m_slots[size_t(selected.first())]->device;
        if (words.value(2) == QLatin1String("clear")) {
            d.requestLog.clear();
            return QStringLiteral("ok");
        }
        // Targets were cut from the request line at spaces and hold none themselves, so the list
        // can be split again safely.
        return QStringLiteral("ok ") + d.requestLog.join(QLatin1Char(' '));
    }
    // Reports the first selected device. "connected" is what is open now, "connections" is every
    // socket the slot has ever had.
    if (command == QLatin1String("state")) {
        const TSimSlot &slot = *m_slots[size_t(selected.first())];
        int connected = 0;
        for (const auto &socket : slot.sockets)
            if (socket && socket->state() == QAbstractSocket::ConnectedState)
                ++connected;
        const TSimDevice &d = *slot.device;
        return QStringLiteral("ok serial=%1 next=%2 oldest=%3 count=%4 connected=%5 connections=%6 requests=%7 clock=%8")
            .arg(d.serial)
            .arg(d.LogNext())
            .arg(d.LogOldest())
            .arg(d.LogCount())
            .arg(connected)
            .arg(slot.connections)
            .arg(d.requestCount)
            .arg(d.Now().toString(Qt::ISODate));
    }
    if (command == QLatin1String("log")) {
        const QString action = words.value(2);
        for (int i : selected) {
            TSimDevice &d = *m_slots[size_t(i)]->device;
            if (action == QLatin1String("add")) {
                // "log #0 add 20 photos=5 truncated=2" adds 20 records, of which every fifth names
                // a photo, four in all, and every second of those is truncated. Options are parsed
                // before records are added, so an unknown one changes no device.
                TSimDevice::TRecordOptions options;
                for (int w = 4; w < words.size(); ++w) {
                    const QString key = words.at(w).section(QLatin1Char('='), 0, 0);
                    const QString value = Decode(words.at(w).section(QLatin1Char('='), 1));
                    if (key == QLatin1String("photos"))
                        options.photoEvery = value.toInt();
                    else if (key == QLatin1String("truncated"))
                        options.truncatedEvery = value.toInt();
                    else if (key == QLatin1String("result"))
                        options.result = value;
                    else if (key == QLatin1String("name")) {
                        // The first comma ends the first name, and all text after it is the last
                        // name.
                        options.first = value.section(QLatin1Char(','), 0, 0);
                        options.last = value.section(QLatin1Char(','), 1);
                    } else if (key == QLatin1String("age"))
                        options.ageSecs = value.toLongLong();
                    else
                        return QStringLiteral("error unknown log option ") + key;
                }
                d.AddLogRecords(words.value(3).toInt(), options);
            } else if (action == QLatin1String("clear")) {
                d.ClearLog();
            } else if (action == QLatin1String("reset")) {
                d.ResetLog(words.value(3).toInt());
            } else {
                return QStringLiteral("error unknown log action ") + action;
            }
        }
        // With several devices selected, all are changed but the reply describes the first.
        const TSimDevice &d = *m_slots[size_t(selected.first())]->device;
        return QStringLiteral("ok next=%1 oldest=%2 count=%3").arg(d.LogNext()).arg(d.LogOldest()).arg(d.LogCount());
    }
    if (command == QLatin1String("file")) {
        const QString action = words.value(2);
        const QString path = Decode(words.value(3));
        // Used by get and rm, which act on the first selected device; put writes to every selected
        // one.
        TSimDevice &d = *m_slots[size_t(selected.first())]->device;
        if (action == QLatin1String("put")) {
            // The content is the fifth word, in hex; without it an empty file is stored.
            for (int i : selected)
                m_slots[size_t(i)]->device->PutFile(path, QByteArray::fromHex(words.value(4).toLatin1()));
            return QStringLiteral("ok");
        }
        if (action == QLatin1String("get")) {
            QByteArray bytes;
            if (!d.GetFile(path, &bytes))
                return QStringLiteral("error no such file");
            // Hex keeps any file content, line breaks included, within the one-line reply.
            return QStringLiteral("ok ") + QString::fromLatin1(bytes.toHex());
        }
        if (action == QLatin1String("rm"))
            return d.RemoveFile(path) ? QStringLiteral("ok") : QStringLiteral("error no such file");
        return QStringLiteral("error unknown file action ") + action;
    }
    // Reached only with a valid device selector; without one, an unknown command is answered with
    // the missing device error instead.
    return QStringLiteral("error unknown command ") + command;
}

} // namespace QvSim
