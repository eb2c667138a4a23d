/*
 * Turns a program schedule (scene clips, overlay clips and a timeline zero) into indented JSON and
 * back, and reads such a file from disk with limits on its type and size. Parsing checks syntax, a
 * top-level object, the format key and the clip counts in that order, and stops at the first
 * failure with an ArrangementProblem that the text helpers turn into a one-sentence message. Every
 * field is read leniently: a missing or mistyped value takes a default and numbers are clamped, so
 * any accepted file yields a usable arrangement. Files older than kArrangementFileVersion keep
 * overlay geometry in reference-canvas pixels, which are converted to fractions on reading.
 */
#include "schedule/arrangementfile.h"

#include "engine/canvasgeometry.h"
#include "ui/common/uitranslation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

using uitranslation::uiText;

namespace {

// Text given to a text overlay that has no text of its own and no older text key.
const QString kDefaultClipText = QStringLiteral("字幕");

// Doubles hold every whole number up to 2^53 exactly; beyond that a time
// written as a JSON number would not come back as written.
constexpr qint64 kMaxExactTimeMs = qint64(1) << 53;
// Far outside any picture, yet small enough for every pixel conversion.
constexpr double kFractionLimit = 1000.0;

// Limits of the text editors; the compositor scales these by the picture.
constexpr int kMaxFontPointSize = 200;
constexpr int kMinOutlineWidth = 1;
constexpr int kMaxOutlineWidth = 10;
constexpr int kMaxTextOpacity = 255;
constexpr int kMinScrollTimes = 1;
constexpr int kMaxScrollTimes = 100;
constexpr int kMinScrollStep = 1;
constexpr int kMaxScrollStep = 50;
constexpr int kMaxBackgroundPadding = 200;
constexpr int kMaxShadowOffset = 200;

// Written into the "canvas" object of every saved file.
constexpr int kCanvasWidth = 1920;
constexpr int kCanvasHeight = 1080;
// Size of an overlay in an older, pixel-based file that gives no width or height.
constexpr int kOldDefaultWidthPx = 320;
constexpr int kOldDefaultHeightPx = 180;

// Any kind it does not know is written as "channel", which the reader maps back to
// SceneClipKind::Channel.
QString sceneKindWord(int kind)
{
    switch (kind) {
    case SceneClipKind::ImagePlay:
        return QStringLiteral("imagePlay");
    case SceneClipKind::SceneVideo:
        return QStringLiteral("sceneVideo");
    default:
        return QStringLiteral("channel");
    }
}

// Any kind it does not know is written as "image"; overlayKindFromWord maps unknown words to Image
// too.
QString overlayKindWord(int kind)
{
    switch (kind) {
    case OverlayClipKind::Text:
        return QStringLiteral("text");
    case OverlayClipKind::Video:
        return QStringLiteral("video");
    default:
        return QStringLiteral("image");
    }
}

// A whole number in the signed 32-bit range, or nothing.
std::optional<int> readInt32(const QJsonValue& v)
{
    // For example 3.0 gives 3, while 3.5, 2^31 and any string give nothing.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<qint32>::min()
        || d > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return int(d);
}

int readInt(const QJsonValue& v, int fallback, int lo = std::numeric_limits<int>::min(),
            int hi = std::numeric_limits<int>::max())
{
    // The fallback is clamped as well; for example a channel of 7 becomes 3 and a channel written
    // as "2" becomes the fallback 0.
    return std::clamp(readInt32(v).value_or(fallback), lo, hi);
}

// A missing or non-numeric time, and NaN, read as 0; infinities are clamped to plus or minus 2^53,
// and fractions are cut toward zero, so 1500.9 gives 1500 and -2.5 gives -2.
qint64 readTime(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (std::isnan(d))
        return 0;
    return qint64(std::trunc(std::clamp(d, -double(kMaxExactTimeMs), double(kMaxExactTimeMs))));
}

// Infinities pass through here; callers clamp them with clampFraction or std::clamp.
std::optional<double> readNumber(const QJsonValue& v)
{
    if (!v.isDouble() || std::isnan(v.toDouble()))
        return std::nullopt;
    return v.toDouble();
}

double clampFraction(double d)
{
    return std::clamp(d, -kFractionLimit, kFractionLimit);
}

QString readString(const QJsonValue& v)
{
    return v.isString() ? v.toString() : QString();
}

bool readBool(const QJsonValue& v, bool fallback)
{
    return v.isBool() ? v.toBool() : fallback;
}

// Clamped on writing too, so a saved time always reads back exactly.
QJsonValue timeToJson(qint64 ms)
{
    return QJsonValue(std::clamp(ms, -kMaxExactTimeMs, kMaxExactTimeMs));
}

QJsonObject sceneClipToJson(const SceneClip& c)
{
    QJsonObject o;
    o.insert("id", c.id);
    o.insert("startMs", timeToJson(c.startMs));
    o.insert("endMs", timeToJson(c.endMs));
    o.insert("kind", sceneKindWord(c.kind));
    o.insert("channel", c.channel);
    // Paths are joined with '|', so a path containing '|' reads back as two paths.
    o.insert("paths", c.paths.join(QLatin1Char('|')));
    o.insert("intervalMs", c.intervalMs);
    o.insert("imageLoop", c.imageLoop);
    o.insert("sceneVideoPath", c.sceneVideoPath);
    o.insert("sceneVideoLoop", c.sceneVideoLoop);
    o.insert("imageDirectory", c.imageDirectory);
    return o;
}

QJsonObject overlayClipToJson(const OverlayClip& c)
{
    QJsonObject o;
    o.insert("id", c.id);
    o.insert("startMs", timeToJson(c.startMs));
    o.insert("endMs", timeToJson(c.endMs));
    o.insert("path", c.path);
    o.insert("imageDirectory", c.imageDirectory);
    const QString kind = overlayKindWord(c.overlayKind);
    // The same word goes under both keys; the reader prefers "overlayKind" and falls back to
    // "mediaType".
    o.insert("overlayKind", kind);
    o.insert("mediaType", kind);
    o.insert("x", c.x);
    o.insert("y", c.y);
    o.insert("w", c.w);
    o.insert("h", c.h);
    o.insert("opacity", c.opacity);
    // Only text clips carry textData.
    if (c.overlayKind == OverlayClipKind::Text)
        o.insert("textData", textOverlayToJson(c.textData));
    return o;
}

SceneClip sceneClipFromJson(const QJsonObject& o)
{
    SceneClip c;
    c.id = readString(o.value("id"));
    c.startMs = readTime(o.value("startMs"));
    c.endMs = readTime(o.value("endMs"));
    const QString kind = readString(o.value("kind"));
    // "imageSequence" is an older word for the same kind.
    if (kind == QLatin1String("imagePlay") || kind == QLatin1String("imageSequence"))
        c.kind = SceneClipKind::ImagePlay;
    else if (kind == QLatin1String("sceneVideo"))
        c.kind = SceneClipKind::SceneVideo;
    else
        c.kind = SceneClipKind::Channel;
    c.channel = readInt(o.value("channel"), 0, 0, 3);
    // Empty pieces are dropped, so "a||b" gives two paths and a missing key gives none.
    c.paths = readString(o.value("paths")).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    // A missing value keeps the SceneClip default.
    c.intervalMs = readInt(o.value("intervalMs"), c.intervalMs);
    c.imageLoop = readBool(o.value("imageLoop"), c.imageLoop);
    c.sceneVideoPath = readString(o.value("sceneVideoPath"));
    c.sceneVideoLoop = readBool(o.value("sceneVideoLoop"), c.sceneVideoLoop);
    c.imageDirectory = readString(o.value("imageDirectory"));
    // An image clip that names only a directory takes that directory's images at reading time.
    if (c.kind == SceneClipKind::ImagePlay && c.paths.isEmpty() && !c.imageDirectory.isEmpty())
        c.paths = listImageFiles(c.imageDirectory);
    return c;
}

int overlayKindFromWord(const QString& word)
{
    if (word == QLatin1String("text"))
        return OverlayClipKind::Text;
    if (word == QLatin1String("video"))
        return OverlayClipKind::Video;
    return OverlayClipKind::Image;
}

OverlayClip overlayClipFromJson(const QJsonObject& o, int generation)
{
    OverlayClip c;
    c.id = readString(o.value("id"));
    c.startMs = readTime(o.value("startMs"));
    c.endMs = readTime(o.value("endMs"));
    c.path = readString(o.value("path"));
    c.imageDirectory = readString(o.value("imageDirectory"));

    const QString kind = readString(o.value("overlayKind"));
    c.overlayKind = overlayKindFromWord(kind.isEmpty() ? readString(o.value("mediaType")) : kind);

    // Files older than the current version store pixels on the reference canvas.
    const bool pixels = generation < kArrangementFileVersion;
    // Missing values default to 0 for x and y, and to 320 by 180 pixels or half the picture for
    // the size.
    QRectF r(readNumber(o.value("x")).value_or(0.0), readNumber(o.value("y")).value_or(0.0),
             readNumber(o.value("w")).value_or(pixels ? kOldDefaultWidthPx : 0.5),
             readNumber(o.value("h")).value_or(pixels ? kOldDefaultHeightPx : 0.5));
    // Turns the older pixel rectangle into the fractions kept by this version.
    if (pixels)
        r = fromReferenceCanvasRect(r);
    c.x = clampFraction(r.x());
    c.y = clampFraction(r.y());
    c.w = clampFraction(r.width());
    c.h = clampFraction(r.height());
    // Opacity is a fraction from 0 to 1, unlike the 0 to 255 opacity of the text data.
    c.opacity = std::clamp(readNumber(o.value("opacity")).value_or(1.0), 0.0, 1.0);

    const QJsonValue textData = o.value("textData");
    if (textData.isObject())
        c.textData = textOverlayFromJson(textData.toObject(), generation);
    // An older file kept the text under "overlayText"; if that key holds an empty string, the text
    // stays empty.
    if (c.overlayKind == OverlayClipKind::Text && c.textData.text.isEmpty()) {
        const QJsonValue older = o.value("overlayText");
        c.textData.text = older.isString() ? older.toString() : kDefaultClipText;
    }
    return c;
}

using Problem = ArrangementProblem;

// Line and column (from 1; columns in characters) of a byte offset into UTF-8
// text.
std::pair<int, int> lineAndColumn(const QByteArray& bytes, qsizetype offset)
{
    // An offset beyond the text counts as its end.
    offset = std::clamp<qsizetype>(offset, 0, bytes.size());
    int line = 1;
    int column = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(bytes.at(i));
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            // Continuation bytes belong to the character before them.
            ++column;
        }
    }
    return {line, column};
}

// Stores the problem and returns an empty arrangement; generationOut is left untouched.
ProgramArrangement refuse(ArrangementProblem& out, const Problem& problem)
{
    out = problem;
    return {};
}

QString syntaxText(QJsonParseError::ParseError error, bool chinese)
{
    switch (error) {
    case QJsonParseError::UnterminatedObject:
        return uiText(chinese, "an object is not closed with \"}\", or a comma is missing before the next key",
                      "对象没有以“}”结束，或下一个键前缺少逗号");
    case QJsonParseError::MissingNameSeparator:
        return uiText(chinese, "a colon is missing after a key", "键后缺少冒号");
    case QJsonParseError::UnterminatedArray:
        return uiText(chinese, "a list is not closed with \"]\", or a comma is missing before the next value",
                      "列表没有以“]”结束，或下一个值前缺少逗号");
    case QJsonParseError::MissingValueSeparator:
        return uiText(chinese, "a comma is missing between two values", "两个值之间缺少逗号");
    case QJsonParseError::IllegalValue:
        return uiText(chinese, "a value is missing or is not valid JSON", "缺少值，或值不是有效的 JSON");
    case QJsonParseError::TerminationByNumber:
        return uiText(chinese, "the file ends in the middle of a number", "文件在数字中间结束");
    case QJsonParseError::IllegalNumber:
        return uiText(chinese, "a number is not written correctly", "数字的写法不正确");
    case QJsonParseError::IllegalEscapeSequence:
        return uiText(chinese, "a text holds an escape sequence (\\...) that is not valid",
                      "文本中有无效的转义序列（\\...）");
    case QJsonParseError::IllegalUTF8String:
        return uiText(chinese, "a text is not valid UTF-8", "文本不是有效的 UTF-8");
    case QJsonParseError::UnterminatedString:
        return uiText(chinese, "a text is not closed with a quotation mark", "文本缺少结尾的引号");
    case QJsonParseError::MissingObject:
        return uiText(chinese, "an object was expected here", "此处应为对象");
    case QJsonParseError::DeepNesting:
        return uiText(chinese, "objects and lists are nested too deeply", "对象和列表嵌套层数过多");
    case QJsonParseError::DocumentTooLarge:
        return uiText(chinese, "the document is too large", "文档过大");
    case QJsonParseError::GarbageAtEnd:
        return uiText(chinese, "more text follows the end of the document", "文档结束后还有多余内容");
    case QJsonParseError::NoError:
        break;
    }
    // NoError and any code without a case get the general sentence.
    return uiText(chinese, "it is not valid JSON", "不是有效的 JSON");
}

QString listKey(Problem::List list)
{
    return list == Problem::List::Overlay ? QStringLiteral("overlayClips") : QStringLiteral("sceneClips");
}

// The sentence without its place, beginning in lower case.
QString whatText(const Problem& p, bool chinese)
{
    switch (p.kind) {
    case Problem::Kind::None:
        return {};
    case Problem::Kind::Syntax:
        return syntaxText(p.syntax, chinese);
    case Problem::Kind::NotAnObject:
        return uiText(chinese, "it is not a program schedule file (its content is not a JSON object {...})",
                      "不是有效的节目编排文件（内容不是 JSON 对象 {...}）");
    case Problem::Kind::WrongFormat:
        return uiText(chinese,
                      "it is not a program schedule file (\"format\" is not \"quorbel_program_arrangement\")",
                      "不是有效的节目编排文件（“format”不是“quorbel_program_arrangement”）");
    case Problem::Kind::TooManyClips:
        return uiText(chinese, "\"%1\" holds %2 clips, more than the %3 the editor can hold",
                      "“%1”有 %2 个片段，超过编辑器可容纳的 %3 个")
            .arg(listKey(p.list))
            .arg(p.clipCount)
            .arg(kMaxArrangementClipsPerList);
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

} // namespace

// Always writes the current version and the "normalized" coordinate system; timelineZero is left
// out when empty, and the reader then gets an empty string.
QByteArray serializeArrangement(const ProgramArrangement& arrangement)
{
    QJsonObject top;
    top.insert("format", QString::fromLatin1(kArrangementFormat));
    top.insert("version", kArrangementFileVersion);
    top.insert("coordinateSystem", QStringLiteral("normalized"));
    top.insert("canvas", QJsonObject{{"width", kCanvasWidth}, {"height", kCanvasHeight}});

    QJsonArray scenes;
    for (const SceneClip& c : arrangement.sceneClips)
        scenes.append(sceneClipToJson(c));
    top.insert("sceneClips", scenes);

    if (!arrangement.timelineZero.isEmpty())
        top.insert("timelineZero", arrangement.timelineZero);

    QJsonArray overlays;
    for (const OverlayClip& c : arrangement.overlayClips)
        overlays.append(overlayClipToJson(c));
    top.insert("overlayClips", overlays);

    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

ProgramArrangement parseArrangement(const QByteArray& bytes, ArrangementProblem& problem, int* generationOut)
{
    Problem p;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        p.kind = Problem::Kind::Syntax;
        p.syntax = parseError.error;
        std::tie(p.line, p.column) = lineAndColumn(bytes, parseError.offset);
        // The parser's offset lies just past the character it choked on,
        // except at the end of the text and for text after the document,
        // where it lies on the place itself.
        if (parseError.offset < bytes.size() && parseError.error != QJsonParseError::GarbageAtEnd)
            p.column = std::max(1, p.column - 1);
        return refuse(problem, p);
    }
    // The parser accepts a top-level array or scalar without complaint.
    if (!doc.isObject()) {
        p.kind = Problem::Kind::NotAnObject;
        return refuse(problem, p);
    }
    const QJsonObject top = doc.object();
    const QJsonValue format = top.value("format");
    if (!format.isString() || format.toString() != QLatin1String(kArrangementFormat)) {
        p.kind = Problem::Kind::WrongFormat;
        return refuse(problem, p);
    }

    const QJsonArray scenes = top.value("sceneClips").toArray();
    const QJsonArray overlays = top.value("overlayClips").toArray();
    // Base clips are checked first, so when both lists are too long the scene list is reported.
    for (const auto& [clips, list] :
         {std::pair{&scenes, Problem::List::Base}, std::pair{&overlays, Problem::List::Overlay}}) {
        // The count includes entries that are not objects, although those are skipped below.
        if (clips->size() > kMaxArrangementClipsPerList) {
            p.kind = Problem::Kind::TooManyClips;
            p.list = list;
            p.clipCount = clips->size();
            return refuse(problem, p);
        }
    }

    // Generations from 3 on keep fractions; a later one is read as far as
    // its keys mean what they mean here.
    const int generation = readInt32(top.value("version")).value_or(1);

    ProgramArrangement a;
    a.timelineZero = readString(top.value("timelineZero"));
    // Entries that are not objects are dropped without a problem.
    for (const QJsonValue& v : scenes) {
        if (v.isObject())
            a.sceneClips.append(sceneClipFromJson(v.toObject()));
    }
    for (const QJsonValue& v : overlays) {
        if (v.isObject())
            a.overlayClips.append(overlayClipFromJson(v.toObject(), generation));
    }
    if (generationOut)
        *generationOut = generation;
    // Cleared on success, so a reused problem object never keeps an earlier failure.
    problem = Problem();
    return a;
}

// Gives the English text only, which is empty when the bytes parse.
ProgramArrangement parseArrangement(const QByteArray& bytes, QString* errorText, bool* ok)
{
    ArrangementProblem problem;
    ProgramArrangement a = parseArrangement(bytes, problem);
    if (errorText)
        *errorText = arrangementProblemText(problem, false);
    if (ok)
        *ok = !problem.isProblem();
    return a;
}

QString arrangementProblemText(const ArrangementProblem& problem, bool chinese)
{
    if (!problem.isProblem())
        return {};
    QString place;
    // Only syntax errors have a place; the other problems are about the whole file.
    if (problem.kind == Problem::Kind::Syntax)
        place = uiText(chinese, "Line %1, column %2", "第 %1 行第 %2 列").arg(problem.line).arg(problem.column);
    QString what = whatText(problem, chinese);
    if (place.isEmpty()) {
        // A sentence of its own: its first letter up.
        if (!chinese && !what.isEmpty())
            what[0] = what[0].toUpper();
        return what + uiText(chinese, ".", "。");
    }
    return place + uiText(chinese, ": ", "：") + what + uiText(chinese, ".", "。");
}

// Only the file name is shown, not the directory.
QString arrangementImportMessage(const QString& path, const ArrangementProblem& problem, bool chinese)
{
    return uiText(chinese, "Cannot import %1.", "无法导入 %1。").arg(QFileInfo(path).fileName()) + QLatin1Char('\n')
        + arrangementProblemText(problem, chinese);
}

// The caller decides when the file is newer, using the generation that parseArrangement reports.
QString arrangementNewerVersionMessage(const QString& path, int generation, bool chinese)
{
    return uiText(chinese,
                  "%1 was written by a newer version of quOrbel (file version %2; this version knows versions up "
                  "to %3). It was read as far as this version understands it: anything it does not understand may "
                  "be left out.",
                  "%1 由更新版本的 quOrbel 写成（文件版本 %2；本版本只认识到版本 %3）。已按本版本能理解的内容读入，"
                  "无法理解的内容可能被略去。")
        .arg(QFileInfo(path).fileName())
        .arg(generation)
        .arg(kArrangementFileVersion);
}

ArrangementFileRead readArrangementFile(const QString& path)
{
    ArrangementFileRead read;
    read.path = path;
    // Every early return below keeps this outcome.
    read.outcome = ArrangementFileRead::Outcome::CannotOpen;
    // Only a regular file: a FIFO would block in open and a device such as
    // /dev/zero never ends. The type is checked before opening, and the
    // opened file must not be sequential either, in case the path was
    // replaced in between.
    if (!QFileInfo(path).isFile())
        return read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return read;
    // One byte more than allowed tells a larger file apart.
    const QByteArray bytes = file.read(kMaxArrangementFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return read;
    file.close();
    if (bytes.size() > kMaxArrangementFileBytes) {
        read.outcome = ArrangementFileRead::Outcome::TooLarge;
        return read;
    }
    // A syntax, format or count problem is reported as NotAnArrangement, with the details in
    // read.problem.
    read.arrangement = parseArrangement(bytes, read.problem, &read.generation);
    read.outcome = read.problem.isProblem() ? ArrangementFileRead::Outcome::NotAnArrangement
                                            : ArrangementFileRead::Outcome::Read;
    return read;
}

QJsonObject colorToJson(const QColor& color)
{
    // The unsigned ARGB value is stored as a signed 32-bit number, so opaque white 0xFFFFFFFF is
    // written as -1; colorFromJson turns -1 back into 0xFFFFFFFF.
    return QJsonObject{{"rgba", qint32(color.rgba())}};
}

QColor colorFromJson(const QJsonValue& value)
{
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        if (o.contains("rgba")) {
            const std::optional<int> argb = readInt32(o.value("rgba"));
            // An "rgba" that is not a 32-bit whole number gives fully transparent black.
            return argb ? QColor::fromRgba(QRgb(quint32(*argb))) : QColor::fromRgba(0);
        }
    } else if (value.isString()) {
        // A colour name string, as QColor::fromString reads it, which gives an invalid colour for
        // a name it does not know.
        return QColor::fromString(value.toString());
    }
    // Anything else, including an object without "rgba", is white.
    return QColor(Qt::white);
}

QJsonObject textOverlayToJson(const TextOverlayData& d)
{
    QJsonObject o;
    o.insert("text", d.text);
    o.insert("enabled", d.enabled);
    o.insert("fontFamily", d.font.family());
    // QFont gives -1 here when the font has a pixel size; such a value is ignored on reading, and
    // the font keeps its default size.
    o.insert("fontPointSize", d.font.pointSize());
    o.insert("bold", d.bold);
    o.insert("italic", d.italic);
    o.insert("underline", d.underline);
    o.insert("strikeOut", d.strikeOut);
    o.insert("posX", d.posX);
    o.insert("posY", d.posY);
    o.insert("fontColor", colorToJson(d.fontColor));
    o.insert("backgroundColor", colorToJson(d.backgroundColor));
    o.insert("shadowColor", colorToJson(d.shadowColor));
    o.insert("outlineColor", colorToJson(d.outlineColor));
    o.insert("opacity", d.opacity);
    o.insert("backgroundEnabled", d.backgroundEnabled);
    o.insert("backgroundPadding", d.backgroundPadding);
    o.insert("shadow", d.shadow);
    o.insert("shadowOffsetX", d.shadowOffsetX);
    o.insert("shadowOffsetY", d.shadowOffsetY);
    o.insert("outline", d.outline);
    o.insert("outlineWidth", d.outlineWidth);
    o.insert("scrollable", d.scrollable);
    o.insert("scrollDirection", d.scrollDirection);
    o.insert("scrollTimes", d.scrollTimes);
    o.insert("scrollStep", d.scrollStep);
    o.insert("scrollViewportWidth", d.scrollViewportWidth);
    o.insert("scrollViewportHeight", d.scrollViewportHeight);
    o.insert("zIndex", d.zIndex);
    return o;
}

TextOverlayData textOverlayFromJson(const QJsonObject& o, int generation)
{
    TextOverlayData d;
    d.text = readString(o.value("text"));
    d.enabled = readBool(o.value("enabled"), true);
    const QString family = readString(o.value("fontFamily"));
    if (!family.isEmpty())
        d.font.setFamily(family);
    // Zero, negative or missing sizes keep the default size; larger ones are capped at 200 points.
    const int pointSize = readInt(o.value("fontPointSize"), 0);
    if (pointSize > 0)
        d.font.setPointSize(std::min(pointSize, kMaxFontPointSize));
    d.bold = readBool(o.value("bold"), false);
    d.italic = readBool(o.value("italic"), false);
    d.underline = readBool(o.value("underline"), false);
    d.strikeOut = readBool(o.value("strikeOut"), false);

    const bool pixels = generation < kArrangementFileVersion;
    // For an older file the default position, already a fraction, is turned into pixels first, so
    // the conversion below gives it back unchanged when the key is missing.
    const QPointF defaultPos = pixels ? toReferenceCanvasPoint(QPointF(d.posX, d.posY)) : QPointF(d.posX, d.posY);
    QPointF pos(readNumber(o.value("posX")).value_or(defaultPos.x()),
                readNumber(o.value("posY")).value_or(defaultPos.y()));
    QPointF viewport(readNumber(o.value("scrollViewportWidth")).value_or(0.0),
                     readNumber(o.value("scrollViewportHeight")).value_or(0.0));
    if (pixels) {
        pos = fromReferenceCanvasPoint(pos);
        // The viewport size goes through the point conversion as a width and height pair.
        viewport = fromReferenceCanvasPoint(viewport);
    }
    d.posX = clampFraction(pos.x());
    d.posY = clampFraction(pos.y());
    d.scrollViewportWidth = clampFraction(viewport.x());
    d.scrollViewportHeight = clampFraction(viewport.y());

    d.fontColor = colorFromJson(o.value("fontColor"));
    d.backgroundColor = colorFromJson(o.value("backgroundColor"));
    d.shadowColor = colorFromJson(o.value("shadowColor"));
    d.outlineColor = colorFromJson(o.value("outlineColor"));
    // Text opacity is 0 to 255, fully opaque when missing.
    d.opacity = readInt(o.value("opacity"), 255, 0, kMaxTextOpacity);
    d.backgroundEnabled = readBool(o.value("backgroundEnabled"), false);
    d.backgroundPadding = readInt(o.value("backgroundPadding"), 6, 0, kMaxBackgroundPadding);
    d.shadow = readBool(o.value("shadow"), false);
    d.shadowOffsetX = readInt(o.value("shadowOffsetX"), 2, -kMaxShadowOffset, kMaxShadowOffset);
    d.shadowOffsetY = readInt(o.value("shadowOffsetY"), 2, -kMaxShadowOffset, kMaxShadowOffset);
    d.outline = readBool(o.value("outline"), false);
    d.outlineWidth = readInt(o.value("outlineWidth"), 1, kMinOutlineWidth, kMaxOutlineWidth);
    d.scrollable = readBool(o.value("scrollable"), false);
    // Direction values outside the known range are clamped to its ends rather than refused.
    d.scrollDirection = readInt(o.value("scrollDirection"), TextOverlayData::kScrollNone,
                                TextOverlayData::kScrollNone, TextOverlayData::kScrollRightToLeft);
    d.scrollTimes = readInt(o.value("scrollTimes"), 1, kMinScrollTimes, kMaxScrollTimes);
    d.scrollStep = readInt(o.value("scrollStep"), 2, kMinScrollStep, kMaxScrollStep);
    // zIndex has no bounds beyond the 32-bit range.
    d.zIndex = readInt(o.value("zIndex"), 0);
    return d;
}

QStringList listImageFiles(const QString& directory)
{
    QDir dir(directory);
    // An empty string is refused on its own because QDir treats an empty path as the current
    // directory.
    if (directory.isEmpty() || !dir.exists())
        return {};
    static const QStringList kPatterns{"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.webp"};
    // Without QDir::CaseSensitive the name filters ignore letter case; the
    // order is sorted here because QDir's own sort may follow the locale.
    QFileInfoList entries = dir.entryInfoList(kPatterns, QDir::Files, QDir::NoSort);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        // A byte-wise, case-sensitive order, so "B.png" comes before "a.png" whatever the locale.
        return QString::compare(a.fileName(), b.fileName(), Qt::CaseSensitive) < 0;
    });
    QStringList paths;
    paths.reserve(entries.size());
    for (const QFileInfo& fi : entries)
        paths.append(fi.absoluteFilePath());
    return paths;
}
