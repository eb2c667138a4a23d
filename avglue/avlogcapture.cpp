#include "avglue/avlogcapture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace av {

namespace {
thread_local ThreadLogCapture* current = nullptr;
// A connection that fails says so in a few lines; one that goes on failing
// must not grow its capture without end. Its progress lines (below a
// warning) have their own share, so that they never crowd out the failure.
constexpr std::size_t kMostLines = 64;
constexpr std::size_t kMostDetailLines = 64;
} // namespace

ThreadLogCapture::ThreadLogCapture() : outer(current)
{
    current = this;
}

ThreadLogCapture::~ThreadLogCapture()
{
    current = outer;
}

void noteLogLine(void* context, int level, const char* format, va_list arguments)
{
    ThreadLogCapture* capture = current;
    if (!capture || level > AV_LOG_DEBUG || !format)
        return;
    const bool detail = level > AV_LOG_WARNING;
    if (detail ? capture->detailLines >= kMostDetailLines
               : capture->captured.size() - capture->detailLines >= kMostLines)
        return;
    va_list copy;
    va_copy(copy, arguments);
    char text[1024];
    const int length = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    LoggedLine line;
    const AVClass* cls = context ? *static_cast<const AVClass* const*>(context) : nullptr;
    // A protocol logs through its URL context, whose item name is the
    // protocol's.
    if (cls && cls->item_name)
        line.context = cls->item_name(context);
    else if (cls && cls->class_name)
        line.context = cls->class_name;
    line.object = context;
    line.level = level;
    line.text = QByteArray(text).trimmed();
    capture->captured.push_back(std::move(line));
    if (detail)
        ++capture->detailLines;
}

} // namespace av
