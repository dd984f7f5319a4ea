// Network settings: a device's address, subnet, gateway, name server, port and DHCP flag, taken from its configuration items.
#include "data/networksettings.h"

#include "data/configitems.h"

#include <QJsonValue>

#include <cmath>

namespace Quorvel {

namespace {

// Empty text, which a missing or non-string JSON member also yields, gives a null address;
// AddressText turns null back into empty text, so an unset address survives a round trip.
QHostAddress AddressFromText(const QString &text)
{
    QHostAddress address;
    if (!text.isEmpty())
        address.setAddress(text);  // an unreadable text leaves it null
    return address;
}

QString AddressText(const QHostAddress &address)
{
    return address.isNull() ? QString() : address.toString();
}

} // namespace

TNetworkSettings TNetworkSettings::FromConfigItems(const TConfigItems &items)
{
    TNetworkSettings settings;
    settings.m_ip = QHostAddress(quint32(items.GetValue(67)));
    settings.m_subnet = QHostAddress(quint32(items.GetValue(68)));
    settings.m_gateway = QHostAddress(quint32(items.GetValue(69)));
    settings.m_dns = QHostAddress(quint32(items.GetValue(99)));
    settings.m_port = quint16(items.GetValue(83) & 0xFFFFu);
    settings.m_dhcp = items.TestFlags(TConfigItems::FlagDhcp);
    return settings;
}

// A null address has no IPv4 protocol and fails here, as does IPv6. The name server and DHCP flag
// do not count.
bool TNetworkSettings::IsValid() const
{
    return m_ip.protocol() == QAbstractSocket::IPv4Protocol
        && m_subnet.protocol() == QAbstractSocket::IPv4Protocol
        && m_gateway.protocol() == QAbstractSocket::IPv4Protocol && m_port != 0;
}

QJsonObject TNetworkSettings::ToJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("ip"), AddressText(m_ip));
    o.insert(QStringLiteral("subnet"), AddressText(m_subnet));
    o.insert(QStringLiteral("gateway"), AddressText(m_gateway));
    o.insert(QStringLiteral("dns"), AddressText(m_dns));
    o.insert(QStringLiteral("port"), int(m_port));
    o.insert(QStringLiteral("dhcp"), m_dhcp);
    return o;
}

// Overwrites every member even when it returns false; absent members become null, 0 or false
// rather than keeping old values.
bool TNetworkSettings::FromJson(const QJsonObject &object)
{
    m_ip = AddressFromText(object.value(QStringLiteral("ip")).toString());
    m_subnet = AddressFromText(object.value(QStringLiteral("subnet")).toString());
    m_gateway = AddressFromText(object.value(QStringLiteral("gateway")).toString());
    m_dns = AddressFromText(object.value(QStringLiteral("dns")).toString());
    m_port = 0;
    const QJsonValue port = object.value(QStringLiteral("port"));
    if (port.isDouble()) {
        const double d = port.toDouble();
        // A fractional port such as 80.5 stays 0, so IsValid fails.
        if (std::isfinite(d) && std::floor(d) == d) {
            // Wraps modulo 65536 while still a double, because casting an out-of-range double to
            // quint16 is undefined. 65616 gives 80; fmod keeps the sign, so -1 stays -1 and the
            // addition makes it 65535.
            double low = std::fmod(d, 65536.0);
            if (low < 0)
                low += 65536.0;
            m_port = quint16(low);
        }
    }
    const QJsonValue dhcp = object.value(QStringLiteral("dhcp"));
    // Only a JSON true counts; 1 or "true" reads as false.
    m_dhcp = dhcp.isBool() && dhcp.toBool();
    return IsValid();
}

bool TNetworkSettings::operator==(const TNetworkSettings &o) const
{
    return m_ip == o.m_ip && m_subnet == o.m_subnet && m_gateway == o.m_gateway && m_dns == o.m_dns
        && m_port == o.m_port && m_dhcp == o.m_dhcp;
}

} // namespace Quorvel
