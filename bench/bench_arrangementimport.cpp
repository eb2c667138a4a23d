// GUI-thread cost of importing an arrangement file into the editor window,
// as its import command does once the file is chosen: the file is read and
// parsed on the editor's import thread, and loadArrangement (a row widget per
// clip in view; the others are made as they scroll into view) runs on the
// GUI thread when the read is back; with 100 and 1000 clips in each list,
// beside parseArrangement of the same bytes alone in the same run. The GUI
// thread also composes program frames, so the figures are also given in
// frames (33 ms).
// "import" is the command itself, until the editor answers again; "applied"
// until the read is back and loaded; the window makes the rows and deletes
// the ones they replace over the following event-loop turns, and "settled"
// runs the loop until that is done and the shown window is laid out.
// "longest" is the longest gap a 1 ms timer saw meanwhile: the longest the
// GUI thread was held. The memory table gives the resident memory one row of
// each list adds, and what a Clear of both lists leaves of the import,
// against the resident memory before it.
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

struct Settled {
    // The longest gap between two ticks of a 1 ms timer, in ms.
    double longestMs = 0;
    // When the pending import was applied, in ms of `clock`.
    double appliedMs = 0;
};

// Runs the event loop until the window has applied its import, made and
// deleted all its rows and nothing is left to do; times count from
// `clock`'s start.
Settled settle(ProgramArrangementWindow& window, QElapsedTimer& clock)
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
    Settled settled;
    bool applied = false;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!applied && !access.importPending()) {
            applied = true;
            settled.appliedMs = clock.nsecsElapsed() / 1e6;
        }
    } while (access.importPending() || access.rowWorkLeft());
    QCoreApplication::processEvents();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    settled.longestMs = longest / 1e6;
    return settled;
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

    std::printf("%-6s %9s %12s %12s %12s %12s %12s\n", "rows", "bytes", "parse ms", "import ms", "applied ms",
                "settled ms", "longest ms");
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
        ProgramArrangementWindowTestAccess access(window);
        std::vector<double> importMs;
        std::vector<double> appliedMs;
        std::vector<double> settledMs;
        std::vector<double> longestMs;
        auto importFile = [&](QElapsedTimer& clock) {
            clock.start();
            access.startImport(path);
        };
        for (int i = 0; i < repetitions; ++i) {
            QElapsedTimer clock;
            importFile(clock);
            importMs.push_back(clock.nsecsElapsed() / 1e6);
            const Settled settled = settle(window, clock);
            settledMs.push_back(clock.nsecsElapsed() / 1e6);
            appliedMs.push_back(settled.appliedMs);
            longestMs.push_back(std::max(importMs.back(), settled.longestMs));
            if (access.summaryLabel()->text() != QStringLiteral("Base %1  |  Overlay %1").arg(rows)) {
                std::fprintf(stderr, "import failed\n");
                return 1;
            }
        }

        const double settled = median(settledMs);
        const double longest = median(longestMs);
        std::printf("%-6d %9lld %12.2f %12.2f %12.2f %12.2f %12.2f   (longest %.1f frames, settled %.1f frames)\n",
                    rows, static_cast<long long>(bytes.size()), median(parseMs), median(importMs), median(appliedMs),
                    settled, longest, longest / kFrameIntervalMs, settled / kFrameIntervalMs);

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
