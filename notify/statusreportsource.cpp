/*
 * Keeps one process-wide source behind a mutex and hands out shared copies, so a reader can go on
 * using its copy after another thread replaces or removes the source.
 */
#include "notify/statusreportsource.h"

#include "foundation/serverstatus.h"

#include <mutex>

namespace Quorvel {
namespace Server {

namespace {

class TBuiltInSource : public TStatusReportSource
{
public:
    // The full qualification reaches the free function; the bare name would find this member and
    // recurse without end.
    QString GetServerVersion() const override { return Quorvel::Server::GetServerVersion(); }
    int GetEnabledDeviceCount() const override { return 0; }
    int GetConnectedDeviceCount() const override { return 0; }
};

std::mutex g_sourceMutex;
std::shared_ptr<const TStatusReportSource> g_source;

} // namespace

TStatusReportSource::~TStatusReportSource() = default;

void SetStatusReportSource(std::shared_ptr<const TStatusReportSource> source)
{
    std::shared_ptr<const TStatusReportSource> previous;
    {
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        // Emptying the global first leaves the assignment below nothing to destroy under the lock.
        previous.swap(g_source);
        g_source = std::move(source);
    }
    // The previous source, if this was its last share, ends outside the lock.
}

std::shared_ptr<const TStatusReportSource> GetStatusReportSource()
{
    {
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        if (g_source)
            return g_source;
    }
    static const std::shared_ptr<const TStatusReportSource> builtIn =
        std::make_shared<TBuiltInSource>();
    return builtIn;
}

} // namespace Server
} // namespace Quorvel
