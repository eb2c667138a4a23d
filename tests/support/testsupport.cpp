/*
 * Helpers that the tests share. ScopedTestHome points HOME and the XDG variables at temporary
 * folders and restores them when it is destroyed. ensureFixture builds media files with ffmpeg
 * under a file lock, and the clip and tone helpers name those files by their parameters. Port
 * checks read the kernel's /proc/net tables, and a listening socket is traced to its process
 * through /proc/<pid>/fd. PeerProcess starts a program and polls until its port listens or binds.
 * Other helpers run programs, rerun a test inside private network namespaces, and mount a small
 * tmpfs. Under ThreadSanitizer, clone is also replaced.
 */
#include "support/testsupport.h"

#include "base/settingsstore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

// Under ThreadSanitizer (one definition for every test): tests start peer programs with QProcess while
// threads run, and the sanitizer would stop the forked child before it
// reaches exec. The child only execs, so let it.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

#if defined(__SANITIZE_THREAD__)
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs
// on the parent's memory and on the starting thread's own thread-local state
// until it execs. The race checker's clone wrapper treats it as a fork and
// undoes its fork bookkeeping in the child, which here is the parent's: from
// the first QProcess start on, the starting thread's mutexes and condition
// variables are no longer seen, and every lock it shares with another thread
// reads as a race. Such a start is made a real fork here, which the checker
// follows in a memory of the child's own; the child does what it would have
// done (the exec), and the caller gets the pid and, if asked, a pidfd.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    // The optional arguments are read in the order the C library's clone takes them, so they can
    // be passed on unchanged to the real clone below.
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    const int vforkLike = CLONE_VM | CLONE_VFORK;
    // Only the vfork-like start of a new process takes the fork path; thread creation
    // (CLONE_THREAD or CLONE_SETTLS) goes to the real clone.
    if ((flags & vforkLike) == vforkLike && !(flags & (CLONE_THREAD | CLONE_SETTLS))) {
        const pid_t pid = fork();
        // In the child, fn does the exec; if fn returns, _exit ends the child without running the
        // parent's atexit handlers.
        if (pid == 0)
            _exit(fn(arg));
        if (pid < 0)
            return -1;
        // With CLONE_PIDFD the caller expects a pidfd stored through the parentTid slot, and
        // pidfd_open makes one for the forked child.
        if (flags & CLONE_PIDFD) {
            const long pidfd = syscall(SYS_pidfd_open, pid, 0);
            if (pidfd < 0) {
                // When no pidfd can be made, the child is killed and reaped so that no stray
                // process stays behind. errno is saved and restored around those calls, so the
                // caller sees the pidfd_open failure.
                const int error = errno;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                errno = error;
                return -1;
            }
            *reinterpret_cast<int*>(parentTid) = int(pidfd);
        }
        return pid;
    }
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    // This is looked up once: RTLD_NEXT finds the clone that this definition hides.
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif

namespace testsupport {

namespace {

// These are in the same order as the folders in ScopedTestHome's constructor, which maps variable
// i to folder i.
const char* const kHomeVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                      "XDG_RUNTIME_DIR"};

} // namespace

ScopedTestHome::ScopedTestHome()
{
    const QString root = m_dir.path();
    const QString folders[] = {root, root + "/config", root + "/data", root + "/cache", root + "/runtime"};
    for (const QString& f : folders)
        QDir().mkpath(f);
    ::chmod(QFile::encodeName(root + "/runtime").constData(), 0700);
    for (int i = 0; i < 5; ++i) {
        const QByteArray name = kHomeVariables[i];
        // Whether the variable was set is kept apart from its value, so the destructor can unset a
        // variable that was absent instead of setting it to an empty string.
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name.constData())
                                       ? std::optional<QByteArray>(qgetenv(name.constData()))
                                       : std::nullopt);
        qputenv(name.constData(), QFile::encodeName(folders[i]));
    }
}

ScopedTestHome::~ScopedTestHome()
{
    for (const auto& [name, value] : m_saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

QString fixtureDir()
{
    const QString dir = QStringLiteral(QUORB_TEST_FIXTURE_DIR);
    QDir().mkpath(dir);
    return dir;
}

QString screenshotDir()
{
    // String-literal concatenation joins the build folder macro and the subfolder at compile time.
    const QString dir = QStringLiteral(QUORB_TEST_BIN_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

QStringList liveTestPictureArgs(const QString& format, const QString& url, const QStringList& extra)
{
    // -re paces the input at its own rate, so the picture streams live. At 25 fps, -g 25 gives a
    // key frame every second. The extra options come before the URL, which ffmpeg takes as the
    // output and which must be last.
    return QStringList{"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                       "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-f", format}
        + extra + QStringList{url};
}

QString ensureFixture(const QString& name, const QStringList& ffmpegArgs)
{
    const QString path = fixtureDir() + "/" + name;
    // The lock serialises test processes that need the same fixture: one builds it, and the others
    // wait up to two minutes and then find the finished file. A stale time of 0 keeps a long
    // ffmpeg run from being taken for an abandoned lock because of its age.
    QLockFile lock(path + ".lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(120000)) {
        QTest::qFail(qPrintable("fixture lock timed out: " + name), __FILE__, __LINE__);
        return {};
    }
    // A size above zero marks a finished fixture. ffmpeg writes to a partial name, and only a
    // successful run is renamed to the final path.
    if (QFileInfo(path).size() > 0)
        return path;
    // The real suffix stays last because ffmpeg picks the container from the output's extension.
    // For example, clip.mp4 is written as clip.mp4.part.mp4.
    const QString partial = path + ".part" + QFileInfo(path).suffix().prepend('.');
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    args << ffmpegArgs << partial;
    QByteArray out;
    if (runProgram("ffmpeg", args, &out, 120000) != 0 || !QFile::rename(partial, path)) {
        QFile::remove(partial);
        QTest::qFail(qPrintable("ffmpeg could not make fixture " + name + ": " + QString::fromUtf8(out)),
                     __FILE__, __LINE__);
        return {};
    }
    return path;
}

QString clipWithAudio(int seconds, int width, int height, int fps)
{
    // The name holds every parameter, so each distinct clip is built once and reused. For 2 s at
    // 320x240 and 25 fps it is clip_av_2s_320x240_25.mp4. -g fps gives one key frame a second, and
    // -shortest ends the file with the shorter stream.
    const QString name = QString("clip_av_%1s_%2x%3_%4.mp4").arg(seconds).arg(width).arg(height).arg(fps);
    return ensureFixture(name, {"-f", "lavfi", "-i",
                                QString("testsrc2=size=%1x%2:rate=%3:duration=%4").arg(width).arg(height).arg(fps).arg(seconds),
                                "-f", "lavfi", "-i",
                                QString("sine=frequency=1000:sample_rate=48000:duration=%1").arg(seconds),
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                                QString::number(fps), "-c:a", "aac", "-b:a", "128k", "-shortest"});
}

QString clipVideoOnly(int seconds, int width, int height, int fps)
{
    const QString name = QString("clip_v_%1s_%2x%3_%4.mp4").arg(seconds).arg(width).arg(height).arg(fps);
    return ensureFixture(name, {"-f", "lavfi", "-i",
                                QString("testsrc2=size=%1x%2:rate=%3:duration=%4").arg(width).arg(height).arg(fps).arg(seconds),
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                                QString::number(fps)});
}

// -ac 2 turns the mono sine into stereo.
QString toneWav(int seconds, int frequency)
{
    const QString name = QString("tone_%1hz_%2s.wav").arg(frequency).arg(seconds);
    return ensureFixture(name, {"-f", "lavfi", "-i",
                                QString("sine=frequency=%1:sample_rate=48000:duration=%2").arg(frequency).arg(seconds),
                                "-ac", "2"});
}

// With port 0 the kernel chooses a free port. The server closes on return, so the port is free
// when returned but may be taken before the test uses it.
quint16 freeTcpPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::LocalHost, 0))
        return 0;
    return socket.localPort();
}

// This makes a real connection, which a listener that accepts only one client would take as that
// client.
bool tcpListening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = socket.waitForConnected(300);
    socket.abort();
    return ok;
}

bool udpBound(quint16 port)
{
    // A bound UDP socket shows in the kernel table with its local port in hex.
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Worked example: port 5004 is hex 138C, so the needle is ":138C ". Port 10 becomes
        // ":000A", which matches the table's four-digit field. A space is added to column 1 before
        // the test, so the match must cover the whole port field.
        const QByteArray needle = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + " ";
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            // simplified() drops the leading padding and collapses runs of spaces, so column 1 is
            // the local address. The header line's column 1 never ends with the needle.
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() > 2 && (cols[1] + " ").endsWith(needle))
                return true;
        }
    }
    return false;
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port (or any address).
QList<QByteArray> listenerInodes(quint16 port)
{
    QList<QByteArray> inodes;
    const QByteArray needle = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // Column 3 is the state (0A is LISTEN), column 9 the inode.
            if (cols.size() > 9 && cols[1].endsWith(needle) && cols[3] == "0A")
                inodes << cols[9];
        }
    }
    return inodes;
}

bool holdsSocket(qint64 pid, const QList<QByteArray>& inodes)
{
    const QString fdDir = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        // The link's own text: a socket's names no file.
        char target[64];
        const ssize_t n = ::readlink(QFile::encodeName(fdDir + "/" + fd).constData(), target, sizeof target);
        // A link that fills the whole buffer may be cut off, so it is skipped. readlink writes no
        // terminator, which is why the length n is passed below.
        if (n <= 0 || n >= ssize_t(sizeof target))
            continue;
        const QByteArray link(target, int(n));
        for (const QByteArray& inode : inodes) {
            if (link == "socket:[" + inode + "]")
                return true;
        }
    }
    return false;
}

} // namespace

bool tcpListenerPresent(quint16 port) { return !listenerInodes(port).isEmpty(); }

// The given tree, usually the expected owner and its children, is searched first, and then every
// numeric /proc entry. A process whose fd folder cannot be read is passed over, so 0 can also mean
// that the holder is not visible.
qint64 tcpListenerHolder(quint16 port, const QList<qint64>& tree)
{
    const QList<QByteArray> inodes = listenerInodes(port);
    if (inodes.isEmpty())
        return 0;
    for (qint64 pid : tree) {
        if (holdsSocket(pid, inodes))
            return pid;
    }
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && !tree.contains(pid) && holdsSocket(pid, inodes))
            return pid;
    }
    return 0;
}

// Breadth-first: the loop runs over a list that grows as children are found. Each thread's
// children file is read, because the kernel lists a child under the thread that created it.
// contains() keeps a pid from being added twice.
QList<qint64> processTree(qint64 pid)
{
    QList<qint64> tree;
    if (pid <= 0)
        return tree;
    tree << pid;
    for (int i = 0; i < tree.size(); ++i) {
        const QString tasks = QString("/proc/%1/task").arg(tree[i]);
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(tasks + "/" + task + "/children");
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& word : f.readAll().simplified().split(' ')) {
                bool ok = false;
                const qint64 child = word.toLongLong(&ok);
                if (ok && !tree.contains(child))
                    tree << child;
            }
        }
    }
    return tree;
}

QString processName(qint64 pid)
{
    QFile f(QString("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll().trimmed());
}

// An earlier hold is released first, so one PortHold keeps at most one socket. The socket is bound
// but never listens, which keeps other programs off the port.
bool PortHold::hold(quint16 port, int timeoutMs)
{
    release();
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_error = QString("no socket to hold port %1: %2").arg(port).arg(qt_error_string(errno));
            return false;
        }
        // Bound over the killed receiver's closing connections, and leaves
        // the receiver's replacement free to listen here.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            m_fd = fd;
            m_error.clear();
            return true;
        }
        const int error = errno;
        ::close(fd);
        // Any error other than EADDRINUSE ends the call at once. EADDRINUSE is retried every 50 ms
        // until timeoutMs has passed, and then the message names the process still listening, if
        // one is found.
        if (error != EADDRINUSE || waited.elapsed() > timeoutMs) {
            const qint64 holder = tcpListenerHolder(port);
            m_error = QString("port %1 could not be held: %2").arg(port).arg(qt_error_string(error));
            if (holder > 0)
                m_error += QString("; pid %1 (%2) still listens on it").arg(holder).arg(processName(holder));
            return false;
        }
        QThread::msleep(50);
    }
}

void PortHold::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// When PATH has no match, the sbin folders are tried too, because they may be missing from PATH.
QString findProgram(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    return path;
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const QString& program, const QStringList& args, quint16 port, Wait wait,
                        int timeoutMs, const QProcessEnvironment& env)
{
    stop();
    // A name containing a slash is used as a path. A bare name is looked up, and if it is not
    // found the error says so instead of reporting a failed start.
    const QString path = program.contains('/') ? program : findProgram(program);
    if (path.isEmpty()) {
        m_error = "program not installed: " + program;
        return false;
    }
    m_output.clear();
    m_process = std::make_unique<QProcess>();
    // The channels are merged so that output() holds stdout and stderr together, in the order they
    // were written.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(env);
    m_process->start(path, args);
    if (!m_process->waitForStarted(5000)) {
        m_error = "could not start " + program + ": " + m_process->errorString();
        return false;
    }
    // With Wait::None or port 0 the call returns as soon as the process runs. Otherwise the port
    // is polled every 50 ms until timeoutMs, and the call fails early if the process exits.
    if (wait == Wait::None || port == 0)
        return true;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (m_process->state() != QProcess::Running) {
            m_error = program + " exited before listening: " + QString::fromUtf8(output());
            return false;
        }
        // Wait::TcpListen is checked with a connection; any other wait mode is checked through the
        // UDP table.
        if (wait == Wait::TcpListen ? tcpListening(port) : udpBound(port)) {
            if (wait == Wait::UdpBound)
                return true;
            // The port was free when the test picked it; another program
            // may have taken it since, and answers in the peer's place.
            const QList<qint64> tree = processTree(pid());
            const qint64 holder = tcpListenerHolder(port, tree);
            // A holder of 0 means no process holding the port was found. That counts as success,
            // as does a holder inside the peer's own process tree.
            if (holder == 0 || tree.contains(holder))
                return true;
            m_error = QString("%1 could not listen on port %2: another program listens there (pid %3, %4)")
                          .arg(program)
                          .arg(port)
                          .arg(holder)
                          .arg(processName(holder));
            return false;
        }
        QThread::msleep(50);
    }
    m_error = program + " did not listen on port " + QString::number(port) + ": " + QString::fromUtf8(output());
    return false;
}

// The process is asked to terminate and gets graceMs to exit; after that it is killed and given up
// to 3 s.
void PeerProcess::stop(int graceMs)
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(graceMs)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    // The output is drained into m_output, so it stays readable after the process has ended.
    output();
}

bool PeerProcess::waitFinished(int timeoutMs)
{
    if (!m_process)
        return true;
    return m_process->state() == QProcess::NotRunning || m_process->waitForFinished(timeoutMs);
}

qint64 PeerProcess::pid() const { return m_process ? m_process->processId() : 0; }

bool PeerProcess::running() const { return m_process && m_process->state() == QProcess::Running; }

// readAll consumes what it reads, so the text is appended rather than replaced, and each call
// returns all output so far.
QByteArray PeerProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

int runProgram(const QString& program, const QStringList& args, QByteArray* output, int timeoutMs,
               const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program.contains('/') ? program : findProgram(program), args);
    if (!p.waitForStarted(5000))
        return -1;
    // On a timeout the program is killed, but its output is still handed back so that the caller
    // can report it.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(3000);
        if (output)
            *output = p.readAll();
        return -1;
    }
    if (output)
        *output = p.readAll();
    // A crash returns -1 even though exitCode() would still give a number.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Only standard output is parsed, so messages on stderr cannot spoil the JSON. A timeout or output
// that does not parse gives an empty object.
QJsonObject ffprobe(const QString& pathOrUrl)
{
    QByteArray out;
    QProcess p;
    p.start(findProgram("ffprobe"), {"-v", "error", "-show_streams", "-show_format", "-of", "json", pathOrUrl});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

bool inPrivateNetwork() { return qEnvironmentVariable("QUORB_PRIVATE_NETNS") == QLatin1String("1"); }

// Reruns this test binary for one test function inside new network and mount namespaces. Only
// loopback is up there, and name lookups go through bind-mounted resolv.conf and hosts files. The
// variable set below lets inPrivateNetwork() in the child run see that it is inside.
int runInPrivateNetwork(const QString& testFunction, QByteArray* output)
{
    if (::geteuid() != 0) {
        if (output)
            *output = "private network namespaces need root (CI runs as root)";
        return -1;
    }
    const QString unshare = findProgram("unshare");
    const QString ip = findProgram("ip");
    if (unshare.isEmpty() || ip.isEmpty()) {
        if (output)
            *output = "unshare (util-linux) or ip (iproute2) is not installed";
        return -1;
    }
    // The temporary folder lives until the run returns, so the sources of the bind mounts exist
    // for the child's whole run.
    QTemporaryDir dir;
    QFile resolv(dir.path() + "/resolv.conf");
    if (!resolv.open(QIODevice::WriteOnly) || resolv.write("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n") < 0)
        return -1;
    resolv.close();
    QFile hosts(dir.path() + "/hosts");
    if (!hosts.open(QIODevice::WriteOnly)
        || hosts.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 " kPrivateWebHost "\n") < 0)
        return -1;
    hosts.close();
    // Mount propagation of unshare -m is private, so the bind mounts stay
    // inside the child's namespace.
    const QString script = QStringLiteral("%1 link set lo up && mount --bind %2 /etc/resolv.conf && "
                                          "mount --bind %3 /etc/hosts && exec \"$0\" \"$@\"")
                               .arg(ip, resolv.fileName(), hosts.fileName());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORB_PRIVATE_NETNS", "1");
    // In sh -c, the first argument after the script becomes $0 (here the test binary) and the test
    // function becomes $1. exec "$0" "$@" therefore replaces the shell with that single test run.
    return runProgram(unshare, {"-n", "-m", "sh", "-c", script, QCoreApplication::applicationFilePath(), testFunction},
                      output, 300000, env);
}

// Stores the UI language in the application's settings, or removes it when value is an invalid
// QVariant. sync() writes it out, so a settings object opened later reads the change.
void storeUiLanguage(const QVariant& value)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    if (value.isValid())
        s.setValue("ui_language", value);
    else
        s.remove("ui_language");
    s.sync();
}

SmallDisk::~SmallDisk()
{
    // Lazily: a file still open (a test that failed half-way) must not keep
    // the mount.
    if (!m_dir.isEmpty())
        runProgram("umount", {"-l", m_dir}, nullptr, 10000);
}

// m_dir is set only after a successful mount, so the destructor unmounts only what was mounted.
// Mounting needs root, and the error says so.
bool SmallDisk::mount(const QString& dir, int sizeKiB)
{
    if (!QDir().mkpath(dir)) {
        m_error = "cannot make " + dir;
        return false;
    }
    QByteArray output;
    if (runProgram("mount", {"-t", "tmpfs", "-o", QString("size=%1k").arg(sizeKiB), "tmpfs", dir}, &output, 10000)
        != 0) {
        m_error = "cannot mount a small tmpfs (root is needed, as in CI): " + QString::fromUtf8(output);
        return false;
    }
    m_dir = dir;
    return true;
}

// Reads a thread's scheduling attributes by thread id through sched_getattr. runtime is returned
// only under SCHED_OTHER; a failed call or any other policy gives 0.
unsigned long long threadSliceNs(long tid)
{
    struct { // the kernel's struct sched_attr, first version
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    if (syscall(SYS_sched_getattr, tid, &attr, unsigned(sizeof attr), 0u) != 0)
        return 0;
    return attr.policy == SCHED_OTHER ? attr.runtime : 0;
}

} // namespace testsupport
