/*
 * Creates a TAP interface and moves Ethernet frames between it and the kernel's stack, one frame
 * per read or write. create() opens the tun device, turns it into a TAP, then has configure_link()
 * set address, MTU and the up flag. The object owns the file, and the interface lives as long as
 * that file is open, so moving hands both on and destruction ends both.
 */
#include "platform/live/tap_twin.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vok::live {

namespace {

// Stops at the first step that fails, and closes the helper socket in either case. A default
// Result counts as success, so r stays true until a step replaces it.
Result configure_link(const std::string &name, const uint8_t mac[6], unsigned mtu)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Result::fail_errno("socket for interface set-up", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    Result r;
    if (ioctl(s, SIOCSIFHWADDR, &ifr) < 0)
        r = Result::fail_errno(name + ": setting the MAC address", errno);
    if (r) {
        ifr.ifr_mtu = static_cast<int>(mtu);
        if (ioctl(s, SIOCSIFMTU, &ifr) < 0)
            r = Result::fail_errno(name + ": setting the MTU", errno);
    }
    // The address, MTU and flags share one union in ifreq, so the flags must be read now; setting
    // IFF_UP on the value read keeps the others as they are.
    if (r && ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        r = Result::fail_errno(name + ": reading its flags", errno);
    if (r) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
            r = Result::fail_errno(name + ": bringing it up", errno);
    }
    close(s);
    return r;
}

} // namespace

TapTwin::~TapTwin()
{
    if (fd_ >= 0)
        close(fd_);
}

TapTwin::TapTwin(TapTwin &&other) noexcept
    : fd_(other.fd_), ifindex_(other.ifindex_), name_(std::move(other.name_)),
      counters_(other.counters_)
{
    // Leaves one owner of the file; otherwise both destructors would close it.
    other.fd_ = -1;
}

TapTwin &TapTwin::operator=(TapTwin &&other) noexcept
{
    if (this != &other) {
        // Closing the file held so far also removes its interface.
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        ifindex_ = other.ifindex_;
        name_ = std::move(other.name_);
        counters_ = other.counters_;
        other.fd_ = -1;
    }
    return *this;
}

Result TapTwin::create(const std::string &name, const uint8_t mac[6], unsigned mtu, TapTwin &out)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return Result::fail("twin name \"" + name + "\" is not a valid interface name");
    // TUNSETIFF would attach to an existing TAP of that name: refuse it, so
    // that an interface that is not ours is never taken over.
    if (if_nametoindex(name.c_str()) != 0)
        return Result::fail("twin " + name + ": an interface of that name exists already");
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Result::fail_errno("twin " + name + ": cannot open /dev/net/tun", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved first, because close() may change errno.
        int err = errno;
        close(fd);
        if (err == EPERM)
            return Result::fail("twin " + name + ": creating a TAP needs CAP_NET_ADMIN (run as root)");
        return Result::fail_errno("twin " + name + ": cannot create the TAP", err);
    }
    TapTwin twin;
    // From here on the twin's destructor closes the file on an early return.
    twin.fd_ = fd;
    twin.name_ = name;
    twin.ifindex_ = static_cast<int>(if_nametoindex(name.c_str()));
    if (Result r = configure_link(name, mac, mtu); !r)
        return r; // closing the file removes the TAP again
    out = std::move(twin);
    return {};
}

void TapTwin::write_frame(const uint8_t *frame, uint32_t len)
{
    ssize_t n = ::write(fd_, frame, len);
    // A failed write, for whatever reason, counts as a dropped frame and is not retried.
    if (n == static_cast<ssize_t>(len))
        counters_.to_kernel++;
    else
        counters_.to_kernel_dropped++;
}

int TapTwin::read_one(uint8_t *buf, unsigned cap)
{
    for (;;) {
        ssize_t n = ::read(fd_, buf, cap);
        if (n < 0 && errno == EINTR)
            continue;
        // The file is non-blocking, so -1 also means that no frame is waiting; read_frames() stops
        // on it.
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

void TapTwin::set_carrier(bool on)
{
    unsigned int value = on ? 1 : 0;
    (void)ioctl(fd_, TUNSETCARRIER, &value);
}

} // namespace vok::live
