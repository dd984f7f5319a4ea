// Network settings: a device's address, subnet, gateway, name server, port and DHCP flag, taken from its configuration items.
//
// The device session builds it after each read of the configuration items
// and stores a valid record as JSON in the "Network" column of the device's
// row; the web device list reads it back to show the device's address.
// Plain value.
#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>

namespace Quorvel {

class TConfigItems;

class TNetworkSettings
{
public:
    /** Items 67, 68, 69 and 99 as IPv4 addresses (highest byte first), the
     *  port from item 83's low 16 bits, DHCP from item 39's flag. */
    static TNetworkSettings FromConfigItems(const TConfigItems &items);

    /** ip, subnet and gateway are IPv4 and the port is not 0. */
    bool IsValid() const;

    QHostAddress GetIp() const { return m_ip; }
    QHostAddress GetSubnet() const { return m_subnet; }
    QHostAddress GetGateway() const { return m_gateway; }
    QHostAddress GetDns() const { return m_dns; }
    quint16 GetPort() const { return m_port; }
    bool GetDhcp() const { return m_dhcp; }

    /** "ip", "subnet", "gateway", "dns" (empty for a null address), "port", "dhcp". */
    QJsonObject ToJson() const;
    /** Replaces every field from the object; returns IsValid. */
    bool FromJson(const QJsonObject &object);

    static QString DatabaseTable() { return QStringLiteral("Devices"); }
    static QString DatabaseColumn() { return QStringLiteral("Network"); }

    bool operator==(const TNetworkSettings &other) const;

private:
    QHostAddress m_ip;
    QHostAddress m_subnet;
    QHostAddress m_gateway;
    QHostAddress m_dns;
    quint16 m_port = 0;
    bool m_dhcp = false;
};

} // namespace Quorvel
