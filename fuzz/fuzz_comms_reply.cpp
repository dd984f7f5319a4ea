// Fuzz target: device reply assembly (status line, headers, XML page or
// chunked and enciphered data) on arbitrary bytes. The same bytes fed whole
// and fed in pieces must give the same outcome, and a delivered body never
// exceeds its bound.
#include "comms/commsbase.h"

#include <QByteArray>

#include <cstdlib>

namespace {

Quorvel::TCommsReply Assemble(const QByteArray &bytes, int step, const Quorvel::TCommsReplyLimits &limits)
{
    const Quorvel::TCommsCommand command(static_cast<const Quorvel::TCommsBase *>(nullptr),
                                         QStringLiteral("page.cgi?x"));
    Quorvel::TCommsTransaction transaction(command, limits);
    if (step <= 0)
        step = bytes.size() + 1;
    for (int at = 0; at < bytes.size(); at += step)
        if (!transaction.ParseReply(bytes.mid(at, step)))
            break;
    return transaction.GetReply();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool keyed = [] {
        Quorvel::SetDevicePayloadKey("fuzz-payload-key-0123456789abcdefghij");
        return true;
    }();
    (void)keyed;
    if (size < 1)
        return 0;
    const int step = data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    Quorvel::TCommsReplyLimits limits;
    limits.maxPageBytes = 2048;
    limits.maxDataBytes = 1024;

    const Quorvel::TCommsReply whole = Assemble(bytes, 0, limits);
    const Quorvel::TCommsReply pieces = Assemble(bytes, step, limits);
    if (whole.IsSuccess() != pieces.IsSuccess() || whole.GetData() != pieces.GetData()
        || whole.GetErrorCode() != pieces.GetErrorCode() || whole.GetFileName() != pieces.GetFileName())
        abort();
    if (whole.IsSuccess()) {
        if (whole.GetReplyType() == Quorvel::TCommsReply::None)
            abort();
        // A page may grow by the "&" escapes; data is deciphered in place.
        if (whole.GetReplyType() == Quorvel::TCommsReply::Data && whole.GetData().size() > limits.maxDataBytes + 4)
            abort();
    }
    return 0;
}
