#pragma once

#include <functional>
#include <memory>

class QSettings;

// The one settings store of the application: QSettings in its native format
// (an INI file under $XDG_CONFIG_HOME/Orvane/ on Linux). Every reader and
// writer names the store through these two constants:
//     QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);

namespace settingsstore {

inline constexpr const char* kOrganisation = "Orvane";
inline constexpr const char* kApplication = "quOrbel Pro";

// Writes the file of `settings` (values already set by the caller) on a
// thread of its own, then runs afterSync there, then deletes the object.
// Every QSettings of this process reads the new values at once (they share
// one in-memory copy of the file); only the disk write moves, so a slow or
// busy disk (a recording writing to it) never holds the caller, the GUI
// thread while the output runs. Writes land in the order they were handed
// over; the program waits for the last one when the application object goes.
// Without an application object the write is done on the calling thread.
void syncInBackground(std::unique_ptr<QSettings> settings, std::function<void(QSettings&)> afterSync = {});

// Waits for every write handed over so far (tests reading the file itself).
void waitForBackgroundSyncs();

} // namespace settingsstore
