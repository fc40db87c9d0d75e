/*
 * Sorts OS error numbers into the shared IoStatus outcomes by fixed tables; neither function reads
 * errno or GetLastError() itself, so the caller passes a value saved before another call
 * overwrites it.
 */
#include "platform/io_status.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

IoStatus io_status_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENOTDIR:
    case ECONNREFUSED: return IoStatus::NotFound;
    case EACCES:
    case EPERM: return IoStatus::AccessDenied;
    // On Linux this equals EAGAIN, so a separate EAGAIN case would not compile there.
    case EWOULDBLOCK:
    case EBUSY: return IoStatus::InUse;
    case ENODEV:
    case EPIPE:
    case ECONNRESET: return IoStatus::Disconnected;
    // LocalSocket::connect's ENAMETOOLONG ends here.
    default: return IoStatus::Failed;
  }
}

#ifdef _WIN32
IoStatus io_status_from_win32_error(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME: return IoStatus::NotFound;
    case ERROR_ACCESS_DENIED: return IoStatus::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_PIPE_BUSY: return IoStatus::InUse;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return IoStatus::Disconnected;
    // ERROR_SUCCESS lands here too: neither table returns Ok, so callers set that themselves.
    default: return IoStatus::Failed;
  }
}
#endif

}  // namespace platform
