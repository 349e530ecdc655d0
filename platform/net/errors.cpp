/*
 * Translates errno values into Winsock numbers and Winsock numbers into text, both by a linear
 * search of one constant table in which the first match wins. The socket and polling code passes
 * errno through WinsockError, so its callers see one set of numbers whatever the system call was.
 * Row order is therefore part of the behaviour: aliases must follow the row that supplies the
 * text.
 */
#include "platform/net/errors.h"

#include <cerrno>

namespace zrl::net {
namespace {

// One row serves both directions: WinsockError compares posix and returns winsock, ErrorText
// compares winsock and joins name and text.
struct ErrorEntry
{
    int winsock;
    // -1 marks a number with no errno of its own; real errno values are positive, so such a row is
    // reached only through ErrorText.
    int posix;
    const char* name;
    const char* text;
};

// The first entry of a Winsock number gives its text; later entries only add errno aliases.
constexpr ErrorEntry kErrors[] = {
    {WSAEINTR, EINTR, "WSAEINTR", "Interrupted function call"},
    {WSAEBADF, EBADF, "WSAEBADF", "Bad file descriptor"},
    {WSAEACCES, EACCES, "WSAEACCES", "Permission denied"},
    {WSAEACCES, EPERM, "WSAEACCES", "Permission denied"},
    {WSAEFAULT, EFAULT, "WSAEFAULT", "Bad address"},
    {WSAEINVAL, EINVAL, "WSAEINVAL", "Invalid argument"},
    {WSAEMFILE, EMFILE, "WSAEMFILE", "Too many open files"},
    {WSAEMFILE, ENFILE, "WSAEMFILE", "Too many open files"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "WSAEWOULDBLOCK", "Resource temporarily unavailable"},
    {WSAEWOULDBLOCK, EINPROGRESS, "WSAEWOULDBLOCK", "Resource temporarily unavailable"},
    {WSAEINPROGRESS, -1, "WSAEINPROGRESS", "Operation now in progress"},
    {WSAEALREADY, EALREADY, "WSAEALREADY", "Operation already in progress"},
    {WSAENOTSOCK, ENOTSOCK, "WSAENOTSOCK", "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, EDESTADDRREQ, "WSAEDESTADDRREQ", "Destination address required"},
    {WSAEMSGSIZE, EMSGSIZE, "WSAEMSGSIZE", "Message too long"},
    {WSAEPROTOTYPE, EPROTOTYPE, "WSAEPROTOTYPE", "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, ENOPROTOOPT, "WSAENOPROTOOPT", "Bad protocol option"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "WSAEPROTONOSUPPORT", "Protocol not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "WSAEOPNOTSUPP", "Operation not supported"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "WSAEAFNOSUPPORT", "Address family not supported by protocol family"},
    {WSAEADDRINUSE, EADDRINUSE, "WSAEADDRINUSE", "Address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "WSAEADDRNOTAVAIL", "Cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "WSAENETDOWN", "Network is down"},
    {WSAENETUNREACH, ENETUNREACH, "WSAENETUNREACH", "Network is unreachable"},
    {WSAENETRESET, ENETRESET, "WSAENETRESET", "Network dropped connection on reset"},
    {WSAECONNABORTED, ECONNABORTED, "WSAECONNABORTED", "Software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "WSAECONNRESET", "Connection reset by peer"},
    // Writing to a connection that the peer has already reset.
    {WSAECONNRESET, EPIPE, "WSAECONNRESET", "Connection reset by peer"},
    {WSAENOBUFS, ENOBUFS, "WSAENOBUFS", "No buffer space available"},
    {WSAENOBUFS, ENOMEM, "WSAENOBUFS", "No buffer space available"},
    {WSAEISCONN, EISCONN, "WSAEISCONN", "Socket is already connected"},
    {WSAENOTCONN, ENOTCONN, "WSAENOTCONN", "Socket is not connected"},
    {WSAESHUTDOWN, ESHUTDOWN, "WSAESHUTDOWN", "Cannot send after socket shutdown"},
    {WSAETIMEDOUT, ETIMEDOUT, "WSAETIMEDOUT", "Connection timed out"},
    {WSAECONNREFUSED, ECONNREFUSED, "WSAECONNREFUSED", "Connection refused"},
    {WSAEHOSTDOWN, EHOSTDOWN, "WSAEHOSTDOWN", "Host is down"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "WSAEHOSTUNREACH", "No route to host"},
    {WSASYSCALLFAILURE, -1, "WSASYSCALLFAILURE", "System call failure"},
};

} // namespace

int WinsockError(int posix_errno) noexcept
{
    // Zero must stay zero: WaitConnected passes SO_ERROR through here, and 0 there means the
    // connection succeeded.
    if (posix_errno == 0)
        return 0;
    // EAGAIN has no row under its own name. Where it equals EWOULDBLOCK, as on Linux, the table
    // would give the same answer; this test covers systems where they differ.
    if (posix_errno == EAGAIN)
        return WSAEWOULDBLOCK;
    for (const ErrorEntry& e : kErrors)
        if (e.posix == posix_errno)
            return e.winsock;
    // An errno without a row still yields a nonzero number, so a failure is not taken for success.
    return WSASYSCALLFAILURE;
}

std::string ErrorText(int winsock_error)
{
    if (winsock_error == 0)
        return "The operation completed successfully";
    for (const ErrorEntry& e : kErrors)
        if (e.winsock == winsock_error)
            return std::string(e.name) + ": " + e.text;
    // A number the table lacks, say 7, becomes "socket error 7".
    return "socket error " + std::to_string(winsock_error);
}

} // namespace zrl::net
