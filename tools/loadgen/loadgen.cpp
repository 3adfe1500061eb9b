// vok-loadgen: traffic for the live rig.
//
//   udp-send  ADDR:PORT [--flows N] [--size B] [--seconds S] [--pps R] [--warmup W]
//       sendmmsg from N sockets (N source ports) to one destination; --pps 0
//       sends as fast as it can.  With --warmup, each flow first sends 50
//       datagrams a second for W seconds (time for a NAT router to settle
//       the flows), then the measured run starts.  Prints "sent N".
//   udp-sink  PORT [--seconds S] [--warmup W]
//       counts datagrams with recvmmsg until S seconds have passed, or 2 s
//       without traffic after the first.  With --warmup, datagrams of the
//       first W seconds are echoed (so that the flows are seen both ways)
//       and not counted.  Prints "received N pps R".
//   udp-echo  PORT [--seconds S]
//       sends every datagram back to where it came from.
//   udp-ping  ADDR:PORT [--count N] [--pps R] [--size B]
//       sends N numbered datagrams and checks every echo byte for byte.
//       Prints "sent N echoed M bad K"; exit 1 unless M == N and K == 0.
//   tcp-serve PORT (--send FILE | --recv FILE)
//   tcp-connect ADDR:PORT (--send FILE | --recv FILE) [--rate BYTES_PER_S] [--duration D]
//       one connection, one file, either way; --duration stops sending
//       after D seconds (for endless files such as /dev/zero).  With
//       --rst 1 the sender, once everything is acknowledged, ends the
//       connection with a reset instead of a FIN, and the receiver takes
//       the reset as the end of the data.  The receiving side prints
//       "received N bytes in S s (R Mbit/s)".
//   tcp-hold  PORT [--count N] [--seconds S]
//   tcp-many  ADDR:PORT [--count N] [--seconds S]
//       N connections at once (a burst of new connections for a NAT
//       router), each sending one byte, held until S seconds have passed;
//       tcp-hold accepts and holds them.  tcp-many prints "established N".
//   vlan-tap  WIRE --tap NAME --vid V [--seconds S]
//       802.1Q tagging in user space for a host whose kernel has no VLAN
//       devices: frames the kernel sends on the TAP interface NAME leave
//       WIRE tagged with VLAN V; frames of VLAN V on WIRE reach NAME
//       untagged; every other frame on WIRE is dropped.
//
//   xdp-drop  DEV [--seconds S]
//       attaches an XDP program to DEV (driver mode) that drops IPv4 UDP
//       frames and passes the rest, for S seconds: a sink that costs the
//       receiving side nothing but the XDP run.  The drops are counted in
//       the driver's statistics (ethtool -S: xdp_drops).  Prints "attached".
//
// Every mode ends by itself (bounded in count and time).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <net/if.h>

#include "platform/live/xdp_program.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "vok-loadgen: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vok-loadgen udp-send|udp-sink|udp-echo|udp-ping|tcp-serve|tcp-connect|"
                         "tcp-hold|tcp-many|vlan-tap ...\n");
    std::exit(2);
}

struct Args {
    std::string mode, target, send_file, recv_file, tap;
    unsigned flows = 1, size = 64, count = 1000, vid = 0;
    bool rst = false;
    double seconds = 5, pps = 0, rate = 0, warmup = 0, duration = 0;
};

Args parse(int argc, char **argv)
{
    if (argc < 3)
        usage();
    Args a;
    a.mode = argv[1];
    a.target = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string k = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (k == "--flows")
            a.flows = static_cast<unsigned>(std::atoi(v));
        else if (k == "--size")
            a.size = static_cast<unsigned>(std::atoi(v));
        else if (k == "--count")
            a.count = static_cast<unsigned>(std::atoi(v));
        else if (k == "--seconds")
            a.seconds = std::atof(v);
        else if (k == "--pps")
            a.pps = std::atof(v);
        else if (k == "--warmup")
            a.warmup = std::atof(v);
        else if (k == "--duration")
            a.duration = std::atof(v);
        else if (k == "--rate")
            a.rate = std::atof(v);
        else if (k == "--send")
            a.send_file = v;
        else if (k == "--recv")
            a.recv_file = v;
        else if (k == "--tap")
            a.tap = v;
        else if (k == "--rst")
            a.rst = std::atoi(v) != 0;
        else if (k == "--vid")
            a.vid = static_cast<unsigned>(std::atoi(v));
        else
            usage();
    }
    if (a.flows == 0 || a.flows > 1024 || a.size < 16 || a.size > 1472 || a.seconds <= 0 ||
        a.seconds > 600 || a.warmup < 0 || a.warmup > 60 || a.duration < 0 || a.duration > 600 ||
        a.count > 100000 || a.vid > 4094)
        usage();
    return a;
}

sockaddr_in parse_addr(const std::string &text)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "0.0.0.0" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        usage();
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    return sa;
}

int udp_socket(const sockaddr_in *bind_to)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        die("socket");
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (bind_to && bind(s, reinterpret_cast<const sockaddr *>(bind_to), sizeof *bind_to) < 0)
        die("bind");
    return s;
}

void fill_payload(uint8_t *p, unsigned size, uint64_t seq)
{
    std::memcpy(p, &seq, sizeof seq);
    for (unsigned i = sizeof seq; i < size; ++i)
        p[i] = static_cast<uint8_t>(seq * 31 + i);
}

int udp_send(const Args &a)
{
    sockaddr_in dst = parse_addr(a.target);
    std::vector<int> socks;
    for (unsigned f = 0; f < a.flows; ++f) {
        int s = udp_socket(nullptr);
        if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0)
            die("connect");
        socks.push_back(s);
    }
    constexpr unsigned batch = 64;
    std::vector<uint8_t> buf(size_t{batch} * a.size);
    std::vector<iovec> iov(batch);
    std::vector<mmsghdr> msgs(batch);
    uint8_t probe[64] = {};
    for (auto warm = Clock::now(); seconds_since(warm) < a.warmup;) {
        for (int s : socks)
            (void)!send(s, probe, sizeof probe, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int s : socks)
            while (recv(s, probe, sizeof probe, MSG_DONTWAIT) > 0) {
            }
    }
    uint64_t sent = 0;
    auto start = Clock::now();
    while (seconds_since(start) < a.seconds) {
        for (int s : socks) {
            for (unsigned i = 0; i < batch; ++i) {
                fill_payload(&buf[size_t{i} * a.size], a.size, sent + i);
                iov[i] = {&buf[size_t{i} * a.size], a.size};
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = sendmmsg(s, msgs.data(), batch, 0);
            if (n > 0)
                sent += static_cast<unsigned>(n);
        }
        if (a.pps > 0) {
            double ahead = static_cast<double>(sent) / a.pps - seconds_since(start);
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

int udp_sink(const Args &a)
{
    sockaddr_in local = parse_addr(a.target);
    int s = udp_socket(&local);
    constexpr unsigned batch = 64;
    std::vector<uint8_t> buf(size_t{batch} * 2048);
    std::vector<iovec> iov(batch);
    std::vector<mmsghdr> msgs(batch);
    uint64_t got = 0;
    auto start = Clock::now();
    Clock::time_point first{}, last{};
    // Warm-up: echo what comes, count nothing.
    Clock::time_point warm_start{};
    bool warming = a.warmup > 0;
    while (warming && seconds_since(start) < a.seconds) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        uint8_t b[2048];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &flen);
        if (n <= 0)
            continue;
        if (warm_start == Clock::time_point{})
            warm_start = Clock::now();
        (void)!sendto(s, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), flen);
        warming = seconds_since(warm_start) < a.warmup;
    }
    while (seconds_since(start) < a.seconds) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            if (got && seconds_since(last) > 2)
                break;
            continue;
        }
        for (unsigned i = 0; i < batch; ++i) {
            iov[i] = {&buf[size_t{i} * 2048], 2048};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(s, msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            if (!got)
                first = Clock::now();
            got += static_cast<unsigned>(n);
            last = Clock::now();
        }
    }
    double span = got ? std::chrono::duration<double>(last - first).count() : 0;
    std::printf("received %llu pps %.0f\n", static_cast<unsigned long long>(got),
                span > 0 ? static_cast<double>(got) / span : 0.0);
    return 0;
}

int udp_echo(const Args &a)
{
    sockaddr_in local = parse_addr(a.target);
    int s = udp_socket(&local);
    uint8_t buf[2048];
    auto start = Clock::now();
    uint64_t echoed = 0;
    while (seconds_since(start) < a.seconds) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &flen);
        if (n > 0 && sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
                            flen) == n)
            echoed++;
    }
    std::printf("echoed %llu\n", static_cast<unsigned long long>(echoed));
    return 0;
}

int udp_ping(const Args &a)
{
    sockaddr_in dst = parse_addr(a.target);
    int s = udp_socket(nullptr);
    if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0)
        die("connect");
    std::vector<uint8_t> seen(a.count, 0);
    std::vector<uint8_t> out(a.size), in(2048), want(a.size);
    uint64_t sent = 0, echoed = 0, bad = 0;
    const double pps = a.pps > 0 ? a.pps : 1000;
    auto start = Clock::now();
    auto drain = [&](int timeout_ms) {
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            ssize_t n = recv(s, in.data(), in.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            uint64_t seq = 0;
            std::memcpy(&seq, in.data(), sizeof seq);
            fill_payload(want.data(), a.size, seq);
            if (static_cast<size_t>(n) != a.size || seq >= a.count ||
                std::memcmp(in.data(), want.data(), a.size) != 0) {
                bad++;
            } else if (!seen[seq]) {
                seen[seq] = 1;
                echoed++;
            }
            timeout_ms = 0;
        }
    };
    while (sent < a.count) {
        fill_payload(out.data(), a.size, sent);
        if (send(s, out.data(), a.size, 0) == static_cast<ssize_t>(a.size))
            sent++;
        // The next datagram leaves on its schedule, however fast the echoes
        // come back: the flow lasts count / pps seconds.
        const double due = static_cast<double>(sent) / pps;
        for (double ahead = due - seconds_since(start); ahead > 0; ahead = due - seconds_since(start))
            drain(static_cast<int>(std::ceil(ahead * 1000)));
        drain(0);
    }
    auto wait_start = Clock::now();
    while (echoed < sent && seconds_since(wait_start) < 3)
        drain(100);
    std::printf("sent %llu echoed %llu bad %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(bad));
    return echoed == sent && bad == 0 ? 0 : 1;
}

// Sends the file, paced to `rate` bytes per second when rate > 0.
// Ends the connection with a reset once the peer has acknowledged every
// byte (bounded by the socket's send timeout).
void tcp_abort_when_acked(int s)
{
    const auto start = Clock::now();
    int unacked = 0;
    while (ioctl(s, SIOCOUTQ, &unacked) == 0 && unacked > 0 && seconds_since(start) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    linger abort_now{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close(s);
}

int tcp_send_file(int s, const std::string &path, double rate, double duration, bool rst)
{
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        die(path.c_str());
    std::vector<char> buf(64 * 1024);
    uint64_t total = 0;
    auto start = Clock::now();
    for (;;) {
        size_t chunk = rate > 0 ? std::min<size_t>(buf.size(), static_cast<size_t>(rate / 50) + 1)
                                : buf.size();
        ssize_t n = read(f, buf.data(), chunk);
        if (n < 0)
            die("read");
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = send(s, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0)
                die("send");
            off += w;
        }
        total += static_cast<uint64_t>(n);
        if (duration > 0 && seconds_since(start) >= duration)
            break;
        if (rate > 0) {
            double ahead = static_cast<double>(total) / rate - seconds_since(start);
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }
    close(f);
    if (rst) {
        tcp_abort_when_acked(s);
        return 0;
    }
    shutdown(s, SHUT_WR);
    // Wait for the peer to close, so that everything sent is known delivered.
    char c;
    while (recv(s, &c, 1, 0) > 0) {
    }
    return 0;
}

int tcp_recv_file(int s, const std::string &path, bool rst)
{
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0)
        die(path.c_str());
    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    auto start = Clock::now();
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && rst && errno == ECONNRESET)
            break;
        if (n < 0)
            die("recv");
        if (n == 0)
            break;
        if (write(f, buf.data(), static_cast<size_t>(n)) != n)
            die("write");
        total += static_cast<uint64_t>(n);
    }
    close(f);
    double t = seconds_since(start);
    std::printf("received %llu bytes in %.2f s (%.1f Mbit/s)\n",
                static_cast<unsigned long long>(total), t,
                t > 0 ? static_cast<double>(total) * 8 / t / 1e6 : 0.0);
    return 0;
}

void set_timeout(int s, double seconds)
{
    timeval tv{static_cast<time_t>(seconds), 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int tcp_transfer(int s, const Args &a)
{
    set_timeout(s, 30); // a stalled transfer fails instead of hanging
    if (!a.send_file.empty())
        return tcp_send_file(s, a.send_file, a.rate, a.duration, a.rst);
    if (!a.recv_file.empty())
        return tcp_recv_file(s, a.recv_file, a.rst);
    usage();
}

int tcp_serve(const Args &a)
{
    sockaddr_in local = parse_addr(a.target);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 || listen(l, 1) < 0)
        die("listen");
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(a.seconds * 1000)) <= 0) {
        std::fprintf(stderr, "vok-loadgen: nobody connected\n");
        return 1;
    }
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
        die("accept");
    close(l);
    return tcp_transfer(s, a);
}

int tcp_connect(const Args &a)
{
    sockaddr_in dst = parse_addr(a.target);
    auto start = Clock::now();
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            die("socket");
        if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) == 0)
            return tcp_transfer(s, a);
        close(s);
        if (seconds_since(start) > a.seconds)
            die("connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Room for `n` more descriptors than the default limit gives.
void raise_fd_limit(unsigned n)
{
    rlimit r{n + 64, n + 64};
    if (setrlimit(RLIMIT_NOFILE, &r) < 0)
        die("setrlimit");
}

int tcp_hold(const Args &a)
{
    raise_fd_limit(a.count);
    sockaddr_in local = parse_addr(a.target);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 ||
        listen(l, 4096) < 0)
        die("listen");
    std::vector<int> held;
    const auto start = Clock::now();
    while (seconds_since(start) < a.seconds) {
        pollfd p{l, POLLIN, 0};
        if (held.size() >= a.count || poll(&p, 1, 100) <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(held.size() >= a.count ? 100 : 0));
            continue;
        }
        for (int s; held.size() < a.count && (s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            held.push_back(s);
    }
    for (int s : held)
        close(s);
    close(l);
    return 0;
}

int tcp_many(const Args &a)
{
    raise_fd_limit(a.count);
    sockaddr_in dst = parse_addr(a.target);
    std::vector<int> socks;
    for (unsigned i = 0; i < a.count; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0)
            die("socket");
        if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0 && errno != EINPROGRESS)
            die("connect");
        socks.push_back(s);
    }
    unsigned established = 0;
    const auto start = Clock::now();
    for (int s : socks) {
        pollfd p{s, POLLOUT, 0};
        const double left = a.seconds - seconds_since(start);
        int err = 0;
        socklen_t len = sizeof err;
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000)) <= 0 ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
            continue;
        const char c = 'x';
        if (send(s, &c, 1, MSG_NOSIGNAL) == 1)
            established++;
    }
    while (seconds_since(start) < a.seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int s : socks)
        close(s);
    std::printf("established %u\n", established);
    return established == a.count ? 0 : 1;
}

int open_tap(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die("/dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0)
        die("TUNSETIFF");
    return fd;
}

int open_wire(const std::string &name)
{
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0)
        die("packet socket");
    int one = 1;
    setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
    setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (ll.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0)
        die("bind to the wire");
    return s;
}

// The VLAN id of a frame read from the wire: in the frame, or in the
// packet's metadata when the kernel took the tag off.  -1: untagged.
int wire_vlan(const uint8_t *frame, ssize_t len, msghdr &mh)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if (aux.tp_status & TP_STATUS_VLAN_VALID)
                return aux.tp_vlan_tci & 0x0fff;
        }
    if (len >= 18 && frame[12] == 0x81 && frame[13] == 0x00)
        return ((frame[14] << 8) | frame[15]) & 0x0fff;
    return -1;
}

int vlan_tap(const Args &a)
{
    if (a.tap.empty() || a.vid == 0)
        usage();
    const int wire = open_wire(a.target);
    const int tap = open_tap(a.tap);
    static uint8_t buf[65536 + 4];
    const auto start = Clock::now();
    while (seconds_since(start) < a.seconds) {
        pollfd p[2] = {{wire, POLLIN, 0}, {tap, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0)
            continue;
        if (p[1].revents & POLLIN) {
            ssize_t n = read(tap, buf + 4, sizeof buf - 4);
            if (n >= 14) {
                std::memmove(buf, buf + 4, 12);
                buf[12] = 0x81;
                buf[13] = 0x00;
                buf[14] = static_cast<uint8_t>(a.vid >> 8);
                buf[15] = static_cast<uint8_t>(a.vid);
                (void)!send(wire, buf, static_cast<size_t>(n) + 4, 0);
            }
        }
        if (p[0].revents & POLLIN) {
            char ctl[256];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            ssize_t n = recvmsg(wire, &mh, MSG_DONTWAIT);
            if (n < 14 || wire_vlan(buf, n, mh) != static_cast<int>(a.vid))
                continue;                             // untagged or another VLAN: not ours
            if (buf[12] == 0x81 && buf[13] == 0x00) { // the tag is still in the frame
                std::memmove(buf + 4, buf, 12);
                (void)!write(tap, buf + 4, static_cast<size_t>(n) - 4);
            } else {
                (void)!write(tap, buf, static_cast<size_t>(n));
            }
        }
    }
    return 0;
}

} // namespace

int xdp_drop(const Args &a)
{
    const int ifindex = static_cast<int>(if_nametoindex(a.target.c_str()));
    if (ifindex == 0)
        die("no such interface");
    int link = -1;
    if (vok::live::Result r = vok::live::attach_udp_drop(a.target, ifindex, link); !r) {
        std::fprintf(stderr, "vok-loadgen: %s\n", r.message().c_str());
        return 2;
    }
    std::printf("attached\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
    close(link); // detaches the program
    return 0;
}

int main(int argc, char **argv)
{
    Args a = parse(argc, argv);
    if (a.mode == "udp-send")
        return udp_send(a);
    if (a.mode == "udp-sink")
        return udp_sink(a);
    if (a.mode == "udp-echo")
        return udp_echo(a);
    if (a.mode == "udp-ping")
        return udp_ping(a);
    if (a.mode == "tcp-serve")
        return tcp_serve(a);
    if (a.mode == "tcp-connect")
        return tcp_connect(a);
    if (a.mode == "xdp-drop")
        return xdp_drop(a);
    if (a.mode == "tcp-hold")
        return tcp_hold(a);
    if (a.mode == "tcp-many")
        return tcp_many(a);
    if (a.mode == "vlan-tap")
        return vlan_tap(a);
    usage();
}
