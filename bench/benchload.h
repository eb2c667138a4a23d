#pragma once

// What else the machine does while a bench shows: nothing, one or two busy
// loops per core, or a second encode by the ffmpeg CLI (unpaced, on every
// core), all at the default priority, as an operator's other programs run.
//   --load quiet | spin | spin2 | encode

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <vector>

namespace bench {

enum class Load { Quiet, OneLoopPerCore, TwoLoopsPerCore, SecondEncode };

inline bool parseLoad(const QString& name, Load& load)
{
    static const std::pair<const char*, Load> names[] = {{"quiet", Load::Quiet},
                                                         {"spin", Load::OneLoopPerCore},
                                                         {"spin2", Load::TwoLoopsPerCore},
                                                         {"encode", Load::SecondEncode}};
    for (const auto& [text, value] : names)
        if (name == QLatin1String(text)) {
            load = value;
            return true;
        }
    return false;
}

// Takes "--load MODE" out of the arguments (so that the rest are read as
// before); Quiet without it. False on a mode it does not know.
inline bool takeLoadOption(int& argc, char** argv, Load& load)
{
    load = Load::Quiet;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) != "--load")
            continue;
        if (i + 1 >= argc || !parseLoad(QString::fromLocal8Bit(argv[i + 1]), load))
            return false;
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];
        argc -= 2;
        return true;
    }
    return true;
}

// The system's load averages, for the figures beside them: the machine may
// be shared.
inline QString loadAverages()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QStringList fields = QString::fromLatin1(file.readAll()).split(QLatin1Char(' '));
    return fields.mid(0, 3).join(QLatin1Char(' '));
}

// Runs the load from construction to destruction.
class MachineLoad {
public:
    explicit MachineLoad(Load load)
    {
        const int cores = QThread::idealThreadCount();
        int loops = 0;
        if (load == Load::OneLoopPerCore)
            loops = cores;
        else if (load == Load::TwoLoopsPerCore)
            loops = 2 * cores;
        for (int i = 0; i < loops; ++i)
            start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        if (load == Load::SecondEncode)
            start(QStringLiteral("ffmpeg"),
                  {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi",
                   "-i", "sine=f=440:sample_rate=48000", "-c:v", "libx264", "-preset", "medium", "-b:v", "6M",
                   "-c:a", "aac", "-f", "mpegts", "-y", "/dev/null"});
    }
    ~MachineLoad() { stop(); }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    // Ends the load before the run's CPU figures of child processes are
    // read.
    void stop()
    {
        for (auto& p : processes) {
            p->kill();
            p->waitForFinished();
        }
        processes.clear();
    }
    bool running() const
    {
        for (const auto& p : processes)
            if (p->state() != QProcess::Running)
                return false;
        return true;
    }
    static QString describe(Load load)
    {
        const int cores = QThread::idealThreadCount();
        switch (load) {
        case Load::Quiet: return QStringLiteral("nothing else");
        case Load::OneLoopPerCore: return QStringLiteral("%1 busy loops (one per core)").arg(cores);
        case Load::TwoLoopsPerCore: return QStringLiteral("%1 busy loops (two per core)").arg(2 * cores);
        case Load::SecondEncode: return QStringLiteral("a second 1080p30 encode by the ffmpeg CLI, unpaced");
        }
        return {};
    }

private:
    void start(const QString& program, const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        p->waitForStarted();
        processes.push_back(std::move(p));
    }

    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace bench
