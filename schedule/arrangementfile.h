#pragma once

#include "schedule/programarrangement.h"

#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Program arrangement files: JSON, one object. The writer always writes the
// current generation (3: overlay geometry as fractions of the program
// picture). Generations 1 and 2 kept overlay geometry and text positions in
// pixels of the 640x360 editor canvas and used older key names; the reader
// converts them. A file of a later generation is read as the current one.
//
// The reader is lenient on purpose, since files written by other tools or by
// hand rely on it: missing keys, null and values of another JSON type take
// their defaults, a whole number outside 32 bits counts as missing, list
// elements that are not objects are skipped, and no clip is rejected; the
// editor checks ids, times and media when it turns its rows back into an
// arrangement. Numbers are limited to ranges the rest of the program can
// hold, so a hostile file cannot overflow a conversion downstream. The
// reader refuses only what is no arrangement file at all (not JSON, not an
// object, no "format" of ours) and one with more clips than the editor can
// hold; the refusal says where and what, as an ArrangementProblem.

inline constexpr char kArrangementFormat[] = "quorbel_program_arrangement";
inline constexpr int kArrangementFileVersion = 3;
// More clips than an operator can edit; also bounds the memory a file costs.
inline constexpr int kMaxArrangementClipsPerList = 1000;
// Far beyond any arrangement an operator edits (1000 clips per list take
// about 1.2 MB); a larger file is refused without being parsed.
inline constexpr qint64 kMaxArrangementFileBytes = 16 * 1024 * 1024;

// Why a file was refused and where, as values: the file is read off the GUI
// thread and the editor words the problem in its language when it shows it.
struct ArrangementProblem {
    enum class Kind {
        None,
        // Not JSON: syntax, line and column say what and where.
        Syntax,
        // JSON, but its top level is no object.
        NotAnObject,
        // "format" missing or not "quorbel_program_arrangement".
        WrongFormat,
        // The list holds more than kMaxArrangementClipsPerList; clipCount.
        TooManyClips,
    };
    enum class List { None, Base, Overlay };

    Kind kind = Kind::None;
    QJsonParseError::ParseError syntax = QJsonParseError::NoError;
    // From 1; the column counts characters.
    int line = 0;
    int column = 0;
    List list = List::None;
    qsizetype clipCount = 0;

    bool isProblem() const { return kind != Kind::None; }
};

QByteArray serializeArrangement(const ProgramArrangement& arrangement);

// On success: the arrangement and an empty problem. On failure: the default
// arrangement and what refused it. generation, when given, receives the
// generation the file says it is of (its "version" when that is a whole
// number in 32 bits, else 1); above kArrangementFileVersion the file comes
// from a later program, and what this reader does not know is left out.
ProgramArrangement parseArrangement(const QByteArray& bytes, ArrangementProblem& problem,
                                    int* generation = nullptr);

// The same with the refusal in English words: on success *errorText emptied,
// *ok true; on failure a non-empty *errorText, *ok false. Either pointer may
// be null.
ProgramArrangement parseArrangement(const QByteArray& bytes, QString* errorText, bool* ok = nullptr);

// Where and what: "Line 3, column 7: a colon is missing after a key." and
// its Chinese twin.
QString arrangementProblemText(const ArrangementProblem& problem, bool chinese);
// The whole message of a refused import, naming the file first.
QString arrangementImportMessage(const QString& path, const ArrangementProblem& problem, bool chinese);
// What the operator is told once after importing a file of a later
// generation: which file, and that what is not understood may be left out.
QString arrangementNewerVersionMessage(const QString& path, int generation, bool chinese);

// What reading an arrangement file from disk gave.
struct ArrangementFileRead {
    enum class Outcome {
        Read,
        // Missing, no regular file, or failed to open or read.
        CannotOpen,
        // Over kMaxArrangementFileBytes.
        TooLarge,
        // Refused by parseArrangement; problem says why.
        NotAnArrangement,
    };
    Outcome outcome = Outcome::Read;
    QString path;
    ProgramArrangement arrangement;
    ArrangementProblem problem;
    // The generation the file says it is of, when it was read.
    int generation = kArrangementFileVersion;
};

// Reads and parses the file at path, at most kMaxArrangementFileBytes + 1
// bytes of it. Uses no widget and no state of the GUI thread, so it runs on
// any thread.
ArrangementFileRead readArrangementFile(const QString& path);

QJsonObject colorToJson(const QColor& color);
QColor colorFromJson(const QJsonValue& value);

QJsonObject textOverlayToJson(const TextOverlayData& data);
// generation decides whether positions and viewport sizes are fractions (3)
// or editor-canvas pixels (below 3).
TextOverlayData textOverlayFromJson(const QJsonObject& object, int generation);

// Absolute paths of the image files directly in directory (not hidden),
// sorted by name with case-sensitive comparison; empty when it does not exist.
QStringList listImageFiles(const QString& directory);
