// The simulated device fleet on a thread of its own, for the device-client benchmarks.
//
// Thread: the object is made and destroyed on one thread (the benchmark's
// main thread); the fleet and its anchor live on the simulator's thread
// from construction to destruction, and every call reaches them there.
#pragma once
#include "tools/simdevice/simfleet.h"

#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <memory>

namespace QvBench {

class TSimThread
{
public:
    TSimThread()
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(&m_anchor, [this] { m_fleet = new QvSim::TSimFleet(QvSim::TFleetOptions()); },
                                  Qt::BlockingQueuedConnection);
    }
    ~TSimThread()
    {
        // Only the thread that owns the anchor may move it: the simulator's
        // thread hands it back before it ends.
        QThread *const owner = QThread::currentThread();
        QMetaObject::invokeMethod(&m_anchor, [this, owner] {
            delete m_fleet;
            m_anchor.moveToThread(owner);
        }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    /** Runs a control command on the fleet's thread. */
    QString Execute(const QString &line)
    {
        QString answer;
        QMetaObject::invokeMethod(&m_anchor, [&] { answer = m_fleet->Execute(line); }, Qt::BlockingQueuedConnection);
        return answer;
    }
    /** Adds devices; their ports in order. */
    QList<quint16> Add(int count)
    {
        QList<quint16> ports;
        for (const QString &pair : Execute(QStringLiteral("add %1").arg(count)).mid(3).split(QLatin1Char(' ')))
            ports << quint16(pair.section(QLatin1Char(':'), 1).toUInt());
        return ports;
    }

private:
    QThread m_thread;
    QObject m_anchor;
    QvSim::TSimFleet *m_fleet = nullptr;
};

} // namespace QvBench
