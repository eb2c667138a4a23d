#pragma once

#include "avglue/mediafailure.h"

#include <QNetworkReply>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QObject;
class QTimer;

// The application's own version and the client of the vendor's update
// feed. GUI thread only: requests are asynchronous, their handlers and time
// limits run from the event loop. The context object of each request owns
// its timer and receives its result; destroying it aborts the request and
// frees the reply, so no answer arrives for a window that is gone, and a
// partial download is removed with it.

inline constexpr const char* kAppVersion = "1.2.0";
inline constexpr const char* kProductDisplayName = "quOrbel Pro";
// Shown for the latest version after a failed check.
inline QString noVersionText() { return QString(QChar(0x2014)); }
// The largest installer the client saves. A larger one is refused when its
// announced length says so, or once more than this has arrived.
inline constexpr qint64 kMaxInstallerBytes = 512LL * 1024 * 1024;
// The refusal of a larger installer, in English or Chinese.
QString installerTooLargeText(bool chinese);

// What went wrong with a check or a download, as plain values: the About
// dialog words it in its language, the log keeps the technical text.
enum class UpdateTask { Check, Download };
enum class UpdateProblem {
    None,
    Network,           // the request failed: see reason
    NoVersionInFeed,   // the feed answered, but with no usable version (or too much)
    InstallerTooLarge, // past kMaxInstallerBytes
    CannotSavePackage, // the private temporary folder or its file cannot be written
    NoDownloadAddress,
    SavedNotStarted, // a Windows installer, kept in savedFile and not run
};
struct UpdateFailure {
    UpdateTask task = UpdateTask::Check;
    UpdateProblem problem = UpdateProblem::None;
    FailureReason reason = FailureReason::Other; // Network only
    int httpStatus = 0; // Network: the server's status; 0 when it gave none
    QString host;       // Network: the server asked
    QString savedFile;  // SavedNotStarted
    QString technical;  // English, for the log: Qt's words or ours
};

struct AppUpdateInfo {
    QString currentVersion = QString::fromLatin1(kAppVersion);
    QString latestVersion;
    bool updateAvailable = false;
    QString downloadUrl;
    QString installerFileName;
    UpdateFailure failure;
};

struct VersionTriple {
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool valid = false;
};

// Where the client talks to. The build fixes the addresses (CMake cache
// variables QUORB_UPDATE_FEED_URL, QUORB_UPDATE_DOWNLOAD_BASE_URL,
// QUORB_PRODUCT_PAGE_URL); tests replace the whole record to reach a local
// server with short limits. Not a user setting.
struct UpdateService {
    QString feedUrl;
    QString downloadBaseUrl;
    QString productPageUrl;
    int feedTimeoutMs = 30000;
    int downloadTimeoutMs = 600000;
    // A larger feed body is no usable version; the feed is a few names.
    qint64 maxFeedBytes = 1024 * 1024;
};
const UpdateService& updateService();
void setUpdateServiceForTesting(const UpdateService& service);

const QStringList& updateFeedKeys();
const QStringList& installerNamePrefixes();
QByteArray updateUserAgent();

// The reason a failed request stands for, told in the words media failures
// use where they are the same. timedOut: our own time limit ended it (the
// reply then only says it was cancelled).
FailureReason networkFailureReason(QNetworkReply::NetworkError error, int httpStatus, bool timedOut);

VersionTriple parseVersion(const QString& text);
int compareVersions(const QString& a, const QString& b);
// The version of an installer file name, only when the whole name is one of
// the two prefixes, an optional "_", digits and dots, and ".exe" (any case):
// the name ends up in a download address and a file name, so nothing else
// gets through.
std::optional<QString> versionFromInstallerName(const QString& name);
QString installerFileNameForVersion(const QString& version);
// The record a feed body yields (no network involved); bodies larger than
// the cap yield nothing.
AppUpdateInfo updateInfoFromFeedBody(const QByteArray& body);

using UpdateCheckCallback = std::function<void(const AppUpdateInfo&)>;
using InstallerCallback = std::function<void(bool ok, const UpdateFailure& failure)>;
// The package being received: its private folder and the file the body is
// written to as it arrives. Removed with its folder unless it was saved whole.
struct InstallerDownload;

// Loads the TLS library and its default configuration on a pool thread.
// The first secure request does this on the calling thread otherwise:
// tens of milliseconds of the GUI thread when the About dialog first checks
// for updates while the show runs. Call once at start; a request made
// before it is done waits for it inside Qt.
void prepareSecureRequestsInBackground();
void checkForUpdates(QNetworkAccessManager* manager, QObject* context, UpdateCheckCallback callback);
void downloadAndRunInstaller(QNetworkAccessManager* manager, const QString& url, QObject* context,
                             InstallerCallback callback);

void handleVersionFeedReply(QNetworkReply* reply, QTimer* timer, const UpdateCheckCallback& callback);
void saveAndStartInstaller(QNetworkReply* reply, QTimer* timer, InstallerDownload& download,
                           const InstallerCallback& callback);
