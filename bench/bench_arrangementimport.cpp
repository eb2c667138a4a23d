// GUI-thread cost of importing an arrangement file into the editor window:
// reading the file, parseArrangement and loadArrangement (a row widget per
// clip in view; the others are made as they scroll into view), with 100 and
// 1000 clips in each list, beside parseArrangement of the
// same bytes alone in the same run. The import runs on the thread that also
// composes program frames, so the figures are also given in frames (33 ms).
// "import" is the call itself, until the editor answers again; the window
// makes the rows and deletes the ones they replace over the following
// event-loop turns, and "settled" runs the loop until that is done and the
// shown window is laid out. "longest" is the longest gap a 1 ms timer saw
// meanwhile: the longest the GUI thread was held. The memory table gives the
// resident memory one row of each list adds, and what a Clear of both lists
// leaves of the import, against the resident memory before it.
//
//   bench_arrangementimport [repetitions]

#include "bench/bencharrangement.h"
#include "benchmemory.h"
#include "schedule/arrangementfile.h"
#include "schedule/arrangementwindowtestkit.h"
#include "schedule/programarrangementwindow.h"
#include "ui/common/uitheme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double kFrameIntervalMs = 1000.0 / 30.0;

double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Runs the event loop until the window has made and deleted all its rows
// and nothing is left to do; gives the longest gap between two ticks of a
// 1 ms timer meanwhile, in ms, counted from `clock`'s start.
double settle(ProgramArrangementWindow& window, QElapsedTimer& clock)
{
    ProgramArrangementWindowTestAccess access(window);
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (access.rowWorkLeft());
    QCoreApplication::processEvents();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    return longest / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initQuorbelResources();
    const int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    const QString media = home.filePath("clip.mp4");
    {
        QFile file(media);
        file.open(QIODevice::WriteOnly);
        file.write("stand-in");
    }

    std::printf("%-6s %9s %12s %12s %12s %12s %8s\n", "rows", "bytes", "parse ms", "import ms", "settled ms",
                "longest ms", "ratio");
    QStringList memoryLines;
    for (const int rows : {100, 1000}) {
        const QByteArray bytes = serializeArrangement(bench::arrangementOf(rows, media));
        const QString path = home.filePath(QStringLiteral("arrangement_%1.json").arg(rows));
        {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
        }

        std::vector<double> parseMs;
        for (int i = 0; i < repetitions * 4; ++i) {
            QElapsedTimer clock;
            clock.start();
            QString error;
            bool ok = false;
            const ProgramArrangement parsed = parseArrangement(bytes, &error, &ok);
            parseMs.push_back(clock.nsecsElapsed() / 1e6);
            if (!ok || parsed.sceneClips.size() != rows) {
                std::fprintf(stderr, "parse failed: %s\n", qPrintable(error));
                return 1;
            }
        }

        ProgramArrangementWindow window(nullptr, nullptr);
        window.show();
        QCoreApplication::processEvents();
        std::vector<double> importMs;
        std::vector<double> settledMs;
        std::vector<double> longestMs;
        auto importFile = [&](QElapsedTimer& clock) {
            clock.start();
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            const QByteArray read = file.readAll();
            QString error;
            bool ok = false;
            const ProgramArrangement parsed = parseArrangement(read, &error, &ok);
            window.loadArrangement(parsed);
        };
        for (int i = 0; i < repetitions; ++i) {
            QElapsedTimer clock;
            importFile(clock);
            importMs.push_back(clock.nsecsElapsed() / 1e6);
            const double longest = std::max(importMs.back(), settle(window, clock));
            settledMs.push_back(clock.nsecsElapsed() / 1e6);
            longestMs.push_back(longest);
        }

        const double parse = median(parseMs);
        const double import = median(importMs);
        const double settled = median(settledMs);
        std::printf("%-6d %9lld %12.2f %12.2f %12.2f %12.2f %7.0fx   (import %.1f frames, settled %.1f frames)\n",
                    rows, static_cast<long long>(bytes.size()), parse, import, settled, median(longestMs),
                    import / parse, import / kFrameIntervalMs, settled / kFrameIntervalMs);

        // Memory: both lists emptied and settled, imported, cleared again.
        QElapsedTimer clock;
        clock.start();
        window.clearSceneRows();
        window.clearOverlayRows();
        settle(window, clock);
        const long before = bench::resident().withoutHugePages();
        importFile(clock);
        settle(window, clock);
        const long imported = bench::resident().withoutHugePages();
        clock.start();
        window.clearSceneRows();
        window.clearOverlayRows();
        settle(window, clock);
        const long cleared = bench::resident().withoutHugePages();
        memoryLines.append(QStringLiteral("%1 %2 %3 %4 %5")
                               .arg(rows, -6)
                               .arg(before / 1024.0, 12, 'f', 1)
                               .arg(double(imported - before) / (2.0 * rows), 14, 'f', 1)
                               .arg((cleared - before) / 1024.0, 16, 'f', 1)
                               .arg(100.0 * (cleared - before) / before, 12, 'f', 1));
    }
    std::printf("\n%-6s %12s %14s %16s %12s\n", "rows", "before MB", "KB per row", "after Clear MB", "vs before %");
    for (const QString& line : memoryLines)
        std::printf("%s\n", qPrintable(line));
    return 0;
}
