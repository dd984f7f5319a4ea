#include "foundation/servercontext.h"

namespace Quorvel {
namespace Server {

namespace {

// The two process-wide pointers, read under a shared lock and replaced
// under an exclusive one. Readers never wait on one another (a copy is one
// reference count), only on the rare replacement; std::atomic_load of a
// shared_ptr would serialize every reader on one of the library's few
// internal mutexes instead.
std::shared_mutex g_pointers;
std::shared_ptr<TQVSSettings> g_settings;
std::shared_ptr<TServerContext> g_context;

std::shared_ptr<TServerContext> LoadContext()
{
    std::shared_lock<std::shared_mutex> lock(g_pointers);
    return g_context;
}

template <typename T>
std::shared_ptr<T> CopyShare(std::shared_ptr<T> TServerContext::*field)
{
    const std::shared_ptr<TServerContext> context = LoadContext();
    if (!context)
        return nullptr;
    std::shared_lock<std::shared_mutex> lock(context->mutex);
    return (*context).*field;
}

template <typename T>
void ReleaseShare(TServerContext &context, std::shared_ptr<T> TServerContext::*field)
{
    std::shared_ptr<T> share;
    {
        std::lock_guard<std::shared_mutex> lock(context.mutex);
        share.swap(context.*field);
    }
    share.reset(); // may end the manager; the mutex is free again
}

} // namespace

void SetServerSettings(std::shared_ptr<TQVSSettings> settings)
{
    std::shared_ptr<TQVSSettings> old;
    {
        std::lock_guard<std::shared_mutex> lock(g_pointers);
        old.swap(g_settings);
        g_settings = std::move(settings);
    }
    old.reset(); // the old settings end outside the lock
}

std::shared_ptr<TQVSSettings> GetServerSettings()
{
    std::shared_lock<std::shared_mutex> lock(g_pointers);
    return g_settings;
}

void CreateServerContext(std::shared_ptr<TNotificationManager> notificationManager,
                         std::shared_ptr<TServerLogger> logger,
                         std::shared_ptr<TDeviceManager> deviceManager)
{
    if (LoadContext())
        DeleteServerContext();
    auto context = std::make_shared<TServerContext>();
    context->notificationManager = std::move(notificationManager);
    context->logger = std::move(logger);
    context->deviceManager = std::move(deviceManager);
    std::lock_guard<std::shared_mutex> lock(g_pointers);
    g_context = std::move(context);
}

void DeleteServerContext()
{
    std::shared_ptr<TServerContext> context = LoadContext();
    if (!context)
        return;
    ReleaseShare(*context, &TServerContext::deviceManager);
    ReleaseShare(*context, &TServerContext::notificationManager);
    // Only clear the pointer if it still names this context.
    std::shared_ptr<TServerContext> cleared;
    {
        std::lock_guard<std::shared_mutex> lock(g_pointers);
        if (g_context == context)
            cleared.swap(g_context);
    }
    cleared.reset(); // the context (and the logger with it) ends outside the lock
    context.reset();
}

std::shared_ptr<TServerContext> GetServerContext()
{
    return LoadContext();
}

std::shared_ptr<TServerLogger> GetServerLogger()
{
    return CopyShare(&TServerContext::logger);
}

std::shared_ptr<TNotificationManager> GetNotificationManager()
{
    return CopyShare(&TServerContext::notificationManager);
}

std::shared_ptr<TDeviceManager> GetDeviceManager()
{
    return CopyShare(&TServerContext::deviceManager);
}

void SetServerStatus(const TServerStatus &status)
{
    const std::shared_ptr<TServerContext> context = LoadContext();
    if (!context)
        return;
    std::lock_guard<std::shared_mutex> lock(context->mutex);
    context->status = status;
}

TServerStatus GetServerStatus()
{
    const std::shared_ptr<TServerContext> context = LoadContext();
    if (!context)
        return TServerStatus();
    std::shared_lock<std::shared_mutex> lock(context->mutex);
    return context->status;
}

} // namespace Server
} // namespace Quorvel
