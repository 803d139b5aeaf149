// The serial-device transport: the device opened for this program alone, lost and found
// again by the keeper thread.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "console.h"
#include "link.h"

namespace {
Immortal<SerialDevice> theSerialDevice;
}  // namespace
SerialDevice& serialDevice = *theSerialDevice;

namespace {
// `speed` 8N1, no flow control, raw; VMIN/VTIME are moot on the non-blocking descriptor.
void setLine(termios& tty, speed_t speed) {
    tty.c_iflag = 0;
    tty.c_oflag = 0;
    tty.c_cflag = speed | CS8 | CREAD | CLOCAL;
    tty.c_lflag = 0;
    tty.c_cc[VMIN] = 4;
    tty.c_cc[VTIME] = 2;
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
}

// The line for a device this user may not open: which group to join and how, when joining
// one would help; else who may use it. A first-day fault, so the fix is in the line itself.
void reportNoPermission(const char* port) {
    char user[64] = "USER";
    char groupName[64] = "";
    char buf[1024];
    struct passwd pw, *pwr = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &pwr) == 0 && pwr != nullptr)
        snprintf(user, sizeof user, "%s", pw.pw_name);
    struct stat st;
    const bool known = stat(port, &st) == 0;
    struct group gr, *grr = nullptr;
    if (known && getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &grr) == 0 && grr != nullptr)
        snprintf(groupName, sizeof groupName, "%s", gr.gr_name);
    // Root's group, or a group without read and write, is no way in.
    if (groupName[0] != 0 && st.st_gid != 0 && (st.st_mode & 0060) == 0060) {
        consoleLine(
            "Error %i opening %s: %s: add %s to group %s: sudo usermod -aG %s %s, then "
            "log in again (quillgate-doctor checks the rest)",
            EACCES, port, strerror(EACCES), user, groupName, groupName, user);
    } else {
        consoleLine(
            "Error %i opening %s: %s: joining its group %s would not help (mode %04o): "
            "quillgate-doctor %s tells what to do",
            EACCES, port, strerror(EACCES), groupName[0] != 0 ? groupName : "?",
            known ? static_cast<unsigned>(st.st_mode & 07777) : 0u, port);
    }
}

// The line for a device that cannot be opened, when `report`.
void reportOpenFailure(const char* port, int err) {
    if (err == ENOENT) {  // a board not plugged in yet: the keeper takes it when it comes
        consoleWarning("waiting for %s to appear (ls /dev/serial/by-id)", port);
    } else if (err == EACCES) {
        reportNoPermission(port);
    } else {
        consoleLine("Error %i opening %s: %s", err, port, strerror(err));
    }
}

// Errors after which the descriptor is of no more use: the device went away or was hung up.
bool lostError(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EBADF; }

// A non-blocking terminal read returns 0 only after a hang-up; poll confirms it.
bool hungUp(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Opens `port` for our use alone and sets the line to `speed`; the descriptor, or -1 after
// printing the failure when `report`.
int openDevice(const char* port, speed_t speed, bool report) {
    int fd = open(port, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Advisory, for programs that honour locks; TIOCEXCL below does not hold back root.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        fd = -1;
        errno = EBUSY;
    }
    if (fd < 0) {
        const int e = errno;
        if (report) reportOpenFailure(port, e);
        return -1;
    }
    termios tty;
    memset(&tty, 0, sizeof tty);
    if (tcgetattr(fd, &tty) != 0) {
        const int e = errno;
        if (report) consoleLine("Error %i from tcgetattr: %s", e, strerror(e));
        close(fd);
        return -1;
    }
    setLine(tty, speed);
    tcflush(fd, TCIFLUSH);  // bytes from before we listened belong to no frame of ours
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        if (report) consoleLine("Error %i from tcsetattr", errno);
        close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);  // further opens of the device fail with EBUSY
    return fd;
}
}  // namespace

void SerialDevice::dropDevice() {
    close(portfile);
    portfile = -1;
    consoleWarning("Board link lost: %s (%u frames dropped while down)", path, drops);
    boardLinkChanged(false);
}

bool SerialDevice::up() {
    MutexLock lock(mu);
    return portfile >= 0;
}

void SerialDevice::awaitDevice(MutexLock& lock) {
    if (path == nullptr) return;  // no device was ever given: fail at once
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(LINK_REOPEN_S);
    while (portfile < 0 && reopened->wait_until(lock, until) == std::cv_status::no_timeout) {
    }
}

void SerialDevice::start(const char* port, u32 baud) {
    const speed_t lineSpeed = termiosSpeed(baud);
    const int fd = openDevice(port, lineSpeed, true);
    {
        MutexLock lock(mu);
        path = port;
        portfile = fd;
        speed = lineSpeed;
    }
    if (fd >= 0) {
        consoleLine("Connected\n");
        boardLinkChanged(true);
    }
}

void SerialDevice::reset() {
    MutexLock lock(mu);
    if (portfile >= 0) close(portfile);
    portfile = -1;
    path = nullptr;
}

bool SerialDevice::reopen() {
    const char* again;
    speed_t lineSpeed;
    {
        MutexLock lock(mu);
        again = portfile < 0 ? path : nullptr;
        lineSpeed = speed;
    }
    if (again == nullptr) return false;
    // Outside the lock: a non-blocking open does not wait for the device, but the line
    // set-up may take a moment, and reads and writes must not wait for it.
    const int fd = openDevice(again, lineSpeed, false);
    if (fd < 0) return false;
    {
        MutexLock lock(mu);
        portfile = fd;  // only the keeper opens after start-up, so nothing was opened meanwhile
        consoleLine("Connected (%u frames dropped while down)", drops);
    }
    boardLinkChanged(true);
    reopened->notify_all();
    return true;
}

void* deviceKeeperThread(void*) {
    // A thread of its own rather than a turn of the reader: the reader does not read while
    // the pool is empty, and the device must come back all the same. Nothing announces a
    // device that comes back, so it is looked for once a second; while the link is up each
    // wake-up only takes the lock.
    for (;;) {
        sleep(LINK_REOPEN_S);
        serialDevice.reopen();
    }
}

ssize_t SerialDevice::write(const void* buf, size_t count) {
    MutexLock lock(mu);
    ssize_t n = -1;
    int e = EBADF;  // no device: a hard failure, the writer must not wait for this
    if (portfile >= 0) {
        n = ::write(portfile, buf, count);
        e = errno;
    }
    // The writer abandons a frame at its first hard failure: one refusal is one frame.
    if (portfile < 0 || (n < 0 && lostError(e))) {
        if (path != nullptr) ++drops;
        if (portfile >= 0) dropDevice();
    }
    errno = e;
    return n;
}

ssize_t SerialDevice::read(void* buf, size_t count) {
    ssize_t n = -1;
    int e = EBADF;
    {
        MutexLock lock(mu);
        if (portfile < 0) awaitDevice(lock);
        if (portfile >= 0) {
            n = ::read(portfile, buf, count);
            e = errno;
            if ((n < 0 && lostError(e)) || (n == 0 && count != 0 && hungUp(portfile))) {
                dropDevice();
                n = -1;
                e = EBADF;
            }
        }
    }
    errno = e;
    return n;
}

void SerialDevice::waitWritable(int timeoutMs) {
    int fd;
    {
        MutexLock lock(mu);
        fd = portfile >= 0 ? dup(portfile) : -1;
    }
    if (fd < 0) return;  // the device is down: nothing to wait for
    // On a reference of our own, without the lock, or reads would wait as long: should the
    // device be lost meanwhile, this is at worst a wait that ends early.
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, timeoutMs);
    close(fd);
}

void SerialDevice::waitReadable(int timeoutMs) {
    const int noDevice = (timeoutMs < 0 || timeoutMs > static_cast<int>(LINK_NO_DEVICE_WAIT_MS))
                             ? static_cast<int>(LINK_NO_DEVICE_WAIT_MS)
                             : timeoutMs;
    // A reference of our own: while we wait, the writer may drop the device and its number
    // come to name another file, which we would then wait on for ever.
    int fd;
    {
        MutexLock lock(mu);
        fd = portfile >= 0 ? dup(portfile) : -1;
    }
    if (fd < 0) {
        usleep(static_cast<useconds_t>(noDevice) * 1000);
        return;
    }
    pollfd p = {fd, POLLIN, 0};
    // A hang-up stays reported: polling again at once would spin until the device is back.
    if (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) == 0) {
        usleep(static_cast<useconds_t>(noDevice) * 1000);
    }
    close(fd);
}
