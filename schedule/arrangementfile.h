#pragma once

#include "schedule/programarrangement.h"

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Program arrangement files: JSON, one object. The writer always writes the
// current generation (3: overlay geometry as fractions of the program
// picture). Generations 1 and 2 kept overlay geometry and text positions in
// pixels of the 640x360 editor canvas and used older key names; the reader
// converts them.
//
// The reader takes missing keys (and null) as their defaults, ignores keys it
// does not know and limits numbers to ranges the rest of the program can
// hold, so a hostile file cannot overflow a conversion downstream. It refuses
// a file it would otherwise misread: not JSON, not an arrangement, a
// generation it does not know, a known key holding a value of another JSON
// type (or a fraction where a whole number belongs), too many clips, or a
// base time or clip time outside the dates the editor can show. The refusal
// says where and what, as an ArrangementProblem.

inline constexpr char kArrangementFormat[] = "quorbel_program_arrangement";
inline constexpr int kArrangementFileVersion = 3;
inline constexpr int kOldestArrangementFileVersion = 1;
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
        // "version" is a whole number but no generation this reader knows.
        UnknownVersion,
        // A clip list holds more than kMaxArrangementClipsPerList; clipCount.
        TooManyClips,
        // field (or the clip itself, when field is empty) holds another JSON
        // type than expected.
        WrongType,
        // field holds a number where a whole number in 32 bits belongs.
        NotWhole,
        // "timelineZero" is no date and time the editor can show.
        BadBaseTime,
        // field (a clip time, or the base time it implies) falls outside the
        // dates the editor can show.
        OutsideEditorDates,
    };
    // What a field should hold.
    enum class Expected { Text, Number, WholeNumber, TrueOrFalse, Object, List, Colour };
    enum class List { None, Base, Overlay };

    Kind kind = Kind::None;
    QJsonParseError::ParseError syntax = QJsonParseError::NoError;
    // From 1; the column counts characters.
    int line = 0;
    int column = 0;
    // The clip: its list and its number in it, from 1; List::None for the
    // file's own keys.
    List list = List::None;
    int clip = 0;
    // The key, with the object it is in for text overlay keys
    // ("textData.fontColor").
    QString field;
    Expected expected = Expected::Text;
    // The value found, as JSON writes it, shortened.
    QString found;
    int version = 0;
    qsizetype clipCount = 0;

    bool isProblem() const { return kind != Kind::None; }
};

QByteArray serializeArrangement(const ProgramArrangement& arrangement);

// On success: the arrangement and an empty problem. On failure: the default
// arrangement and what refused it. Files without a base time are checked
// against today's date, as the editor places them.
ProgramArrangement parseArrangement(const QByteArray& bytes, ArrangementProblem& problem);

// The same with the refusal in English words: on success *errorText emptied,
// *ok true; on failure a non-empty *errorText, *ok false. Either pointer may
// be null.
ProgramArrangement parseArrangement(const QByteArray& bytes, QString* errorText, bool* ok = nullptr);

// Where and what: "Base clip 2 in \"sceneClips\": \"startMs\" should be a number,
// not \"soon\"." and its Chinese twin.
QString arrangementProblemText(const ArrangementProblem& problem, bool chinese);
// The whole message of a refused import, naming the file first.
QString arrangementImportMessage(const QString& path, const ArrangementProblem& problem, bool chinese);

// The base time the editor shows for an arrangement: its "timelineZero"
// read as local time (as the editor writes it, or in ISO form); without
// one, the time that puts the earliest clip at today's midnight. Invalid
// when "timelineZero" is there but no date and time.
QDateTime arrangementBaseTime(const ProgramArrangement& arrangement, const QDate& today);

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
