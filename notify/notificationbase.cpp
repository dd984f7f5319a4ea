// notificationbase - the abstract notification.
#include "notify/notificationbase.h"

namespace Quorvel {
namespace Server {

TNotificationBase::~TNotificationBase() = default;

} // namespace Server
} // namespace Quorvel
