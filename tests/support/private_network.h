#pragma once

// A network of the test's own, for peers of many IPv6 addresses: the calling thread enters a new
// network namespace whose loopback is up and in which every address of a prefix is local and may
// be bound, so a client socket takes any address of it, as one host with a whole /64 (or many
// hosts) would. Sockets and threads the calling thread makes meanwhile are in it; the thread goes
// back to its own network when this object goes. Needs the right to make a network namespace
// (root, as in CI); tests skip without.

#include <QString>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

class PrivateNetwork final
{
public:
    // `prefix`: an IPv6 prefix such as "2001:db8::", `bits` its length.
    PrivateNetwork(const char *prefix, int bits)
    {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0) {
            m_error = failed("open /proc/thread-self/ns/net");
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            m_error = failed("make a network namespace");
            ::close(m_home);
            m_home = -1;
            return;
        }
        m_error = setUp(prefix, bits);
    }
    ~PrivateNetwork()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
    }
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;

    // Empty when the network is there, else why not (for GTEST_SKIP).
    const QString &error() const { return m_error; }

private:
    static QString failed(const char *what)
    {
        return QStringLiteral("cannot %1: %2")
            .arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
    }

    static QString setUp(const char *prefix, int bits)
    {
        // The loopback of a new namespace is down.
        const int inet = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (inet < 0) {
            return failed("open a socket");
        }
        ifreq interface {
        };
        std::strncpy(interface.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(inet, SIOCGIFFLAGS, &interface) == 0;
        if (up) {
            interface.ifr_flags |= IFF_UP;
            up = ::ioctl(inet, SIOCSIFFLAGS, &interface) == 0;
        }
        const int upErrno = errno;
        ::close(inet);
        if (!up) {
            errno = upErrno;
            return failed("bring the loopback up");
        }
        // As `ip -6 route add local <prefix>/<bits> dev lo`: every address of the prefix is local.
        struct
        {
            nlmsghdr header;
            rtmsg route;
            char attributes[64];
        } request{};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.header.nlmsg_type = RTM_NEWROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
        request.route.rtm_family = AF_INET6;
        request.route.rtm_dst_len = static_cast<unsigned char>(bits);
        request.route.rtm_table = RT_TABLE_LOCAL;
        request.route.rtm_protocol = RTPROT_BOOT;
        request.route.rtm_scope = RT_SCOPE_HOST;
        request.route.rtm_type = RTN_LOCAL;
        const auto attribute = [&request](unsigned short type, const void *data, int size) {
            auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) +
                                                 NLMSG_ALIGN(request.header.nlmsg_len));
            a->rta_type = type;
            a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
            std::memcpy(RTA_DATA(a), data, size);
            request.header.nlmsg_len =
                NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
        };
        in6_addr destination{};
        if (::inet_pton(AF_INET6, prefix, &destination) != 1) {
            return QStringLiteral("%1 is no IPv6 address").arg(QString::fromLatin1(prefix));
        }
        const int loopback = int(::if_nametoindex("lo"));
        attribute(RTA_DST, &destination, sizeof destination);
        attribute(RTA_OIF, &loopback, sizeof loopback);
        const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (netlink < 0) {
            return failed("open a netlink socket");
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        char answer[512];
        const bool sent = ::sendto(netlink, &request, request.header.nlmsg_len, 0,
                                   reinterpret_cast<const sockaddr *>(&kernel),
                                   sizeof kernel) == ssize_t(request.header.nlmsg_len);
        const ssize_t received = sent ? ::recv(netlink, answer, sizeof answer, 0) : -1;
        const int netlinkErrno = errno;
        ::close(netlink);
        if (received < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            errno = netlinkErrno;
            return failed("add a local route");
        }
        const auto *reply = reinterpret_cast<const nlmsghdr *>(answer);
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(reply));
        if (reply->nlmsg_type == NLMSG_ERROR && error->error != 0) {
            errno = -error->error;
            return failed("add a local route");
        }
        // A socket binds an address of a local route only where this allows it.
        const int sysctl = ::open("/proc/sys/net/ipv6/ip_nonlocal_bind", O_WRONLY | O_CLOEXEC);
        const bool allowed = sysctl >= 0 && ::write(sysctl, "1", 1) == 1;
        const int sysctlErrno = errno;
        if (sysctl >= 0) {
            ::close(sysctl);
        }
        if (!allowed) {
            errno = sysctlErrno;
            return failed("allow binding the prefix's addresses");
        }
        return QString();
    }

    int m_home = -1;
    QString m_error;
};

} // namespace TestSupport
