#include "avglue/ristlogging.h"

#include <librist/logging.h>

extern "C" {
#include <libavutil/log.h>
}

namespace av {

namespace {

int forwardRistLog(void*, enum rist_log_level level, const char* message)
{
    int avLevel = AV_LOG_DEBUG;
    if (level <= RIST_LOG_ERROR)
        avLevel = AV_LOG_ERROR;
    else if (level == RIST_LOG_WARN)
        avLevel = AV_LOG_WARNING;
    else if (level <= RIST_LOG_INFO)
        avLevel = AV_LOG_VERBOSE;
    // Through FFmpeg's log, which the program's log hook takes (and clears
    // of the secrets it was told of).
    av_log(nullptr, avLevel, "librist: %s", message);
    return 0;
}

} // namespace

void keepRistLoggingOwnCallback()
{
    // Set again before every open, not once: librist replaces nothing that
    // is set, but anything in the process may have unset it since.
    rist_logging_settings settings = LOGGING_SETTINGS_INITIALIZER;
    settings.log_level = RIST_LOG_WARN;
    settings.log_cb = &forwardRistLog;
    rist_logging_set_global(&settings);
}

} // namespace av
