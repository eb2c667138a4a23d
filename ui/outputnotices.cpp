#include "ui/outputnotices.h"

#include "base/secrettext.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using uitranslation::uiText;

QString normalizeLocalPathForCompare(const QString& path)
{
    // absoluteFilePath does not resolve links; lowercasing makes the key ignore case.
    return QFileInfo(path).absoluteFilePath().toLower();
}

namespace {

QString resolvedPathForCompare(const QString& path)
{
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    // canonicalFilePath is empty when the file does not exist.
    if (resolved.isEmpty()) {
        // Not on disk (yet, or no more): its folder may still be reached
        // through a link.
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        // Example: a missing ".../rec/out.mp4" whose folder exists becomes the folder's canonical
        // path plus "out.mp4"; if the folder is gone too, the cleaned absolute path is used.
        resolved = folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(folder).filePath(info.fileName());
    }
    return normalizeLocalPathForCompare(resolved);
}

} // namespace

bool isRecordingFile(const QString& path, const QStringList& recordingFiles)
{
    // An empty path or list gives false, and empty entries are skipped, so an empty string never
    // matches.
    if (path.isEmpty() || recordingFiles.isEmpty())
        return false;
    const QString key = resolvedPathForCompare(path);
    for (const QString& file : recordingFiles) {
        if (!file.isEmpty() && resolvedPathForCompare(file) == key)
            return true;
    }
    return false;
}

QString normalizeUrlForCompare(const QUrl& url)
{
    QUrl copy(url);
    copy.setPassword(QString());
    copy.setFragment(QString());
    // The whole string is lowercased, path and query included; the user name is kept, password and
    // fragment dropped.
    return copy.toString(QUrl::FullyEncoded | QUrl::RemovePassword).toLower();
}

QString withoutUrlSecrets(const QString& text)
{
    // Group 1 is the scheme, group 2 everything up to whitespace, a quote or an angle bracket.
    static const QRegularExpression urlPattern(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.-]*)://([^\s"'<>]*))"));
    // The one rule first: it also knows the secrets of addresses typed with
    // a blank, which the pattern below would end early.
    const QString safe = secrettext::cutText(text);
    QString out;
    qsizetype last = 0;
    auto it = urlPattern.globalMatch(safe);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += safe.mid(last, m.capturedStart() - last);
        const QString rest = m.captured(2);
        // end becomes the first '/', '?' or '#' in the rest, or its length when there is none.
        qsizetype end = rest.size();
        for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const qsizetype at = rest.indexOf(stop);
            if (at >= 0 && at < end)
                end = at;
        }
        // Drop user and password, keep host and port.
        out += m.captured(1) + QStringLiteral("://") + rest.left(end).section(QLatin1Char('@'), -1);
        if (end < rest.size())
            out += QStringLiteral("/…");
        last = m.capturedEnd();
    }
    out += safe.mid(last);
    return out;
}

QString outputStoppedNotice(const QString& reason, bool chinese)
{
    static const QString kChinesePrefix = QStringLiteral("输出已停止：");
    static const QString kEnglishPrefix = QStringLiteral("Output stopped: ");
    // The engine's only stop reason, and what it says in English.
    static const QString kTransportFailure = QStringLiteral(
        "本地录制写入失败，或 RTMP 在多次自动重连后仍无法恢复（服务器关闭、超时或网络中断）。");
    static const QString kTransportFailureEnglish = QStringLiteral(
        "the recording could not be written, or a stream destination could not be restored after "
        "repeated automatic reconnections (server closed, timeout or network failure).");

    // Secrets are cut before anything else; a leading Chinese prefix is stripped, so the notice
    // never repeats it.
    QString detail = withoutUrlSecrets(reason).trimmed();
    if (detail.startsWith(kChinesePrefix))
        detail = detail.mid(kChinesePrefix.size()).trimmed();
    if (chinese)
        return kChinesePrefix + detail;
    // Only the exact transport-failure text is translated; other details stay in the language the
    // engine wrote them in.
    if (detail == kTransportFailure)
        detail = kTransportFailureEnglish;
    return kEnglishPrefix + detail;
}

QString recordingStoppedNotice(const RecordingFailure& failure, bool chinese)
{
    const QString file = QDir::toNativeSeparators(failure.path);
    QString why;
    switch (failure.problem) {
    case RecordingProblem::DiskFull:
        why = uiText(chinese, "Recording stopped: the disk is full. The file %1 holds what was recorded until then.",
                     "录制已停止：磁盘已满，文件 %1 只保存到磁盘写满之前的内容。")
                  .arg(file);
        break;
    case RecordingProblem::FolderGone:
        why = uiText(chinese, "Recording stopped: the recording folder is gone, so the file %1 cannot be written.",
                     "录制已停止：录制文件夹已不存在，无法写入文件 %1。")
                  .arg(file);
        break;
    case RecordingProblem::NoPermission:
        why = uiText(chinese, "Recording stopped: there is no permission to write the file %1.",
                     "录制已停止：没有写入文件 %1 的权限。")
                  .arg(file);
        break;
    case RecordingProblem::WriteFailed:
        why = uiText(chinese, "Recording stopped: the file %1 could not be written (%2).",
                     "录制已停止：无法写入文件 %1（%2）。")
                  .arg(file, failureReasonText(failureReasonFor(failure.error), failure.error, chinese));
        break;
    }
    const QString rest = failure.outputEnded
                             ? uiText(chinese, "Nothing else was being output, so the output has stopped.",
                                      "没有其他输出目标，输出已停止。")
                             : uiText(chinese, "The streams go on.", "推流继续进行。");
    // English sentences are joined by a space; Chinese ones directly, since Chinese text puts no
    // space after a full stop.
    return why + (chinese ? QString() : QStringLiteral(" ")) + rest;
}
