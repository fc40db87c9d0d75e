#include "platform/io_status.h"

#include <cerrno>

namespace platform {

IoStatus io_status_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENOTDIR:
    case ECONNREFUSED: return IoStatus::NotFound;
    case EACCES:
    case EPERM: return IoStatus::AccessDenied;
    case EWOULDBLOCK:
    case EBUSY: return IoStatus::InUse;
    case ENODEV:
    case EPIPE:
    case ECONNRESET: return IoStatus::Disconnected;
    default: return IoStatus::Failed;
  }
}

}  // namespace platform
