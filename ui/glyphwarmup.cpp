#include "ui/glyphwarmup.h"

#include "base/clock.h"
#include "base/exitdrainedpool.h"
#include "base/handedrun.h"
#include "platform/threadpriority.h"

#include <QFutureWatcher>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QTimer>
#include <QWidget>

namespace {

// Well under one frame interval, so the output's window turns stay short.
constexpr qint64 kSliceNs = 4'000'000;
constexpr int kCharactersPerLine = 32;

// Big enough that no glyph is clipped away before it is rasterised, and
// opaque like a window's backing store, so the glyphs land in the same
// glyph cache (an image with alpha would rasterise them in another format).
QImage warmupCanvas()
{
    QImage canvas(kCharactersPerLine * 64, 128, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    return canvas;
}

// One thread: a run that was forgotten only delays the next one.
QThreadPool* programFontPool()
{
    // Thread owner: GlyphWarmup
    static QThreadPool* pool = exitdrainedpool::create("font warm-up", 1);
    return pool;
}

} // namespace

GlyphWarmup::GlyphWarmup(QObject* parent, QThreadPool* fontPool, const Clock* clock)
    : QObject(parent), sliceTimer(new QTimer(this)), fontPool(fontPool ? fontPool : programFontPool()),
      clock(clock ? clock : &Clock::steady())
{
    sliceTimer->setInterval(0);
    connect(sliceTimer, &QTimer::timeout, this, &GlyphWarmup::runSlice);
}

GlyphWarmup::~GlyphWarmup() = default; // the font run's watcher goes with its parent

void GlyphWarmup::stop()
{
    sliceTimer->stop();
    forgetFontRun();
}

void GlyphWarmup::forgetFontRun()
{
    // The run ends at its next line; its end reaches a watcher that is no
    // longer the warm-up's own (later: the end may be what is calling here).
    if (fontRunCancelled)
        fontRunCancelled->store(true);
    fontRunCancelled.reset();
    if (fontRun)
        fontRun->deleteLater();
    fontRun = nullptr;
}

void GlyphWarmup::start(const QWidget* root, const QStringList& texts)
{
    forgetFontRun();
    sliceTimer->stop();
    fonts.clear();
    lines.clear();
    nextFont = 0;
    nextLine = 0;
    if (!root)
        return;

    QSet<QString> seenFonts;
    const auto addFont = [&](const QFont& font) {
        const QString key = font.key();
        if (!seenFonts.contains(key)) {
            seenFonts.insert(key);
            fonts.append(font);
        }
    };
    addFont(root->font());
    for (const QWidget* widget : root->findChildren<QWidget*>())
        addFont(widget->font());

    QSet<char32_t> seenCharacters;
    QString line;
    for (const QString& text : texts) {
        for (const char32_t c : text.toUcs4()) {
            if (c < 0x80 || seenCharacters.contains(c))
                continue;
            seenCharacters.insert(c);
            line.append(QString::fromUcs4(&c, 1));
            if (line.size() >= kCharactersPerLine) {
                lines.append(line);
                line.clear();
            }
        }
    }
    if (!line.isEmpty())
        lines.append(line);
    if (lines.isEmpty())
        fonts.clear();
    if (finished())
        return;
    // Fonts travel as descriptions: the thread makes its own.
    QStringList fontDescriptions;
    for (const QFont& font : fonts)
        fontDescriptions.append(font.toString());
    auto* watcher = new QFutureWatcher<Handed<bool>>(this);
    fontRun = watcher;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        if (fontRun != watcher)
            return;
        forgetFontRun();
        sliceTimer->start();
    });
    fontRunCancelled = std::make_shared<std::atomic<bool>>(false);
    watcher->setFuture(runHandedOver<bool>(fontPool, [fontDescriptions, lines = lines, cancelled = fontRunCancelled] {
        platform::applyThreadRole(platform::ThreadRole::Background);
        QImage canvas = warmupCanvas();
        QPainter painter(&canvas);
        for (const QString& description : fontDescriptions) {
            QFont font;
            font.fromString(description);
            painter.setFont(font);
            for (const QString& line : lines) {
                if (cancelled->load())
                    return false;
                painter.drawText(QPointF(0, 96), line);
            }
        }
        return true;
    }));
}

void GlyphWarmup::runSlice()
{
    if (finished()) {
        sliceTimer->stop();
        return;
    }
    const std::int64_t startNs = clock->nowNs();
    QImage canvas = warmupCanvas();
    QPainter painter(&canvas);
    // At least one line a slice: a slice whose canvas took its whole length
    // (a busy machine, a sanitizer's build) drew nothing, and so did the
    // next, for minutes.
    do {
        painter.setFont(fonts[nextFont]);
        painter.drawText(QPointF(0, 96), lines[nextLine]);
        if (++nextLine >= lines.size()) {
            nextLine = 0;
            ++nextFont;
        }
    } while (!finished() && clock->nowNs() - startNs < kSliceNs);
    if (finished())
        sliceTimer->stop();
}
