#include "support/librarylog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace testsupport {

namespace {

std::mutex linesMutex;
QList<LibraryLine>* capturedLines = nullptr; // guarded by linesMutex

void noteLine(void* context, int level, const char* format, va_list arguments)
{
    char text[2048];
    va_list copy;
    va_copy(copy, arguments);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    LibraryLine line;
    if (context) {
        const AVClass* cls = *static_cast<const AVClass* const*>(context);
        if (cls)
            line.context = cls->item_name ? cls->item_name(context) : cls->class_name;
    }
    line.level = level;
    line.text = QByteArray(text).trimmed();
    std::lock_guard lock(linesMutex);
    if (capturedLines)
        capturedLines->append(line);
}

} // namespace

LibraryLogCapture::LibraryLogCapture()
{
    {
        std::lock_guard lock(linesMutex);
        capturedLines = new QList<LibraryLine>;
    }
    av_log_set_callback(&noteLine);
}

LibraryLogCapture::~LibraryLogCapture()
{
    av_log_set_callback(av_log_default_callback);
    std::lock_guard lock(linesMutex);
    delete capturedLines;
    capturedLines = nullptr;
}

QList<LibraryLine> LibraryLogCapture::lines() const
{
    // A list of its own, not one sharing the captured list's array: the
    // library's threads append to that array under the lock, and a shared
    // one would be copied out of it after the lock is gone.
    std::lock_guard lock(linesMutex);
    if (!capturedLines)
        return {};
    return QList<LibraryLine>(capturedLines->cbegin(), capturedLines->cend());
}

QList<LibraryLine> LibraryLogCapture::holding(const QByteArray& text) const
{
    QList<LibraryLine> found;
    for (const LibraryLine& line : lines()) {
        if (line.text.contains(text))
            found.append(line);
    }
    return found;
}

void LibraryLogCapture::clear()
{
    std::lock_guard lock(linesMutex);
    if (capturedLines)
        capturedLines->clear();
}

} // namespace testsupport
