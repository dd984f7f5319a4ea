// Fuzz target: interpreting a device page (its "success" and "error"
// elements) from arbitrary page bodies. A failure always carries a text, and
// the device's text is what the page left in the error.
#include "comms/commsbase.h"
#include "comms/commsrecords.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    const Quorvel::TCommsCommand command(static_cast<const Quorvel::TCommsBase *>(nullptr),
                                         QStringLiteral("status.cgi"));
    Quorvel::TCommsTransaction transaction(command, Quorvel::TCommsReplyLimits());
    transaction.ParseReply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<status.cgi>" + body + "</status.cgi>");
    const Quorvel::TCommsReply reply = transaction.GetReply();
    if (!reply.IsSuccess())
        return 0;
    Quorvel::TCommsManagerResult result;
    result.ParseReply(reply);
    if (!result.IsSuccess() && result.GetError().isEmpty())
        abort();
    if (result.GetDeviceError() != result.GetError())
        abort();
    Quorvel::TCommsManagerResult copy;
    copy.ParseReply(reply);
    if (copy.IsSuccess() != result.IsSuccess() || copy.GetError() != result.GetError())
        abort();
    return 0;
}
