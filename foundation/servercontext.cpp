#include "foundation/servercontext.h"

namespace Quorvel {
namespace Server {

namespace {

// Read and replaced only through std::atomic_load / std::atomic_store.
std::shared_ptr<TQVSSettings> g_settings;
std::shared_ptr<TServerContext> g_context;

template <typename T>
std::shared_ptr<T> CopyShare(std::shared_ptr<T> TServerContext::*field)
{
    const std::shared_ptr<TServerContext> context = std::atomic_load(&g_context);
    if (!context)
        return nullptr;
    std::lock_guard<std::mutex> lock(context->mutex);
    return (*context).*field;
}

template <typename T>
void ReleaseShare(TServerContext &context, std::shared_ptr<T> TServerContext::*field)
{
    std::shared_ptr<T> share;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        share.swap(context.*field);
    }
    share.reset(); // may end the manager; the mutex is free again
}

} // namespace

void SetServerSettings(std::shared_ptr<TQVSSettings> settings)
{
    std::atomic_store(&g_settings, std::move(settings));
}

std::shared_ptr<TQVSSettings> GetServerSettings()
{
    return std::atomic_load(&g_settings);
}

void CreateServerContext(std::shared_ptr<TNotificationManager> notificationManager,
                         std::shared_ptr<TServerLogger> logger,
                         std::shared_ptr<TDeviceManager> deviceManager)
{
    if (std::atomic_load(&g_context))
        DeleteServerContext();
    auto context = std::make_shared<TServerContext>();
    context->notificationManager = std::move(notificationManager);
    context->logger = std::move(logger);
    context->deviceManager = std::move(deviceManager);
    std::atomic_store(&g_context, std::move(context));
}

void DeleteServerContext()
{
    std::shared_ptr<TServerContext> context = std::atomic_load(&g_context);
    if (!context)
        return;
    ReleaseShare(*context, &TServerContext::deviceManager);
    ReleaseShare(*context, &TServerContext::notificationManager);
    // Only clear the pointer if it still names this context.
    std::atomic_compare_exchange_strong(&g_context, &context,
                                        std::shared_ptr<TServerContext>());
    context.reset();
}

std::shared_ptr<TServerContext> GetServerContext()
{
    return std::atomic_load(&g_context);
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
    const std::shared_ptr<TServerContext> context = std::atomic_load(&g_context);
    if (!context)
        return;
    std::lock_guard<std::mutex> lock(context->mutex);
    context->status = status;
}

TServerStatus GetServerStatus()
{
    const std::shared_ptr<TServerContext> context = std::atomic_load(&g_context);
    if (!context)
        return TServerStatus();
    std::lock_guard<std::mutex> lock(context->mutex);
    return context->status;
}

} // namespace Server
} // namespace Quorvel
