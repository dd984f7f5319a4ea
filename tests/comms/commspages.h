// What the device-client tests send and expect, without a socket: the
// payload key the tests share with their simulated devices and the success
// page a device answers a request with. The unit tests use it alone; the
// loopback peers in commstestsupport.h build on it.
#pragma once

#include <QByteArray>

namespace QvTest {

/** Payload key the tests share with their simulated devices. */
inline QByteArray TestPayloadKey() { return QByteArrayLiteral("test-payload-key-0123456789abcdef-xyz"); }

/** A device's reply to `page`: a success element after `content`. */
inline QByteArray SuccessPage(const QByteArray &page, const QByteArray &content = QByteArray())
{
    const QByteArray body = "<" + page + ">\r\n" + content + "<success value=\"1\"/>\r\n</" + page + ">";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
}

} // namespace QvTest
