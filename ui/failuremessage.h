#pragma once

// The operator's sentence for a media failure: what failed, on which source
// or folder, and why, in English or Chinese; and the same for the update
// check and download. Targets are shown as typed, their secrets cut by the
// one rule (base/secrettext.h). Every reason is in the UI language: the
// library's own words go to the log only. Pure functions; any thread.

#include "app/updateclient.h"
#include "avglue/mediafailure.h"
#include "net/streamurl.h"
#include "output/destinationoptions.h"

#include <QString>

// "Cannot open rtmp://host/live/***: connection refused" and its Chinese twin.
QString failureMessage(const MediaFailure& failure, bool chinese);

// The reason alone, in words; one we have no words for as "the system
// reported error N" (or the media library's number), never in FFmpeg's words.
QString failureReasonText(FailureReason reason, int ffmpegError, bool chinese);

// What keeps a network address from working, in words ("the port 99999 is
// out of range (1 to 65535)"); empty when nothing does.
QString addressProblemText(const streamurl::AddressCheck& check, bool chinese);

// "Cannot open srt://host:99999: the port 99999 is out of range (1 to
// 65535)" and its Chinese twin, for a source refused before it is opened.
QString sourceAddressMessage(const QString& source, const streamurl::AddressCheck& check, bool chinese);

// "Stream destination 2 (srt://host:99999): the port 99999 is out of range
// (1 to 65535). The output did not start." and its Chinese twin, for a
// destination refused when the output starts; rows count from 0.
QString destinationAddressMessage(int row, const QString& url, const streamurl::AddressCheck& check, bool chinese);

// "Stream destination 1 (udp://239.0.0.1:5000?ttl=999): the option ttl=999
// is out of range (0 to 255). The output did not start." and its Chinese
// twin, for a destination whose protocol option cannot work; rows count
// from 0.
QString destinationOptionMessage(int row, const QString& url, const DestinationOptionCheck& check, bool chinese);

// "CH2 has no signal: no picture from udp://@:5000 for 5 s." and its
// Chinese twin; channel counts from 0.
QString noSignalMessage(int channel, const QString& source, int seconds, bool chinese);

// "Cannot check for updates at updates.example: the host name cannot be
// resolved" and its Chinese twin; empty when nothing failed.
QString updateFailureMessage(const UpdateFailure& failure, bool chinese);
