#include "output/destinationoptions.h"

#include <QList>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The schemes whose protocol in FFmpeg reads its options from the query
// under their option names (the RIST library reads its query itself, by
// other names).
constexpr const char* kQueryProtocols[] = {"udp", "rtp", "srt", "tcp"};

// A datagram's payload over IPv4 holds at most this many bytes: FFmpeg
// takes any packet size, and every send of a larger one fails.
constexpr double kLargestDatagram = 65507;

bool isNumberType(AVOptionType type)
{
    switch (type) {
    case AV_OPT_TYPE_INT:
    case AV_OPT_TYPE_INT64:
    case AV_OPT_TYPE_UINT64:
    case AV_OPT_TYPE_DOUBLE:
    case AV_OPT_TYPE_FLOAT:
    case AV_OPT_TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

bool isWholeNumberType(AVOptionType type) { return type != AV_OPT_TYPE_DOUBLE && type != AV_OPT_TYPE_FLOAT; }

// The value as the protocols read it (a decimal number), or false.
bool parseNumber(const QByteArray& text, bool whole, double* out)
{
    if (text.isEmpty())
        return false;
    const QByteArray z = text; // NUL-terminated copy
    char* end = nullptr;
    errno = 0;
    if (whole) {
        const long long v = std::strtoll(z.constData(), &end, 10);
        if (errno == ERANGE) {
            *out = v < 0 ? -HUGE_VAL : HUGE_VAL;
            return end && *end == '\0';
        }
        *out = double(v);
    } else {
        *out = std::strtod(z.constData(), &end);
    }
    return end && end != z.constData() && *end == '\0';
}

bool topIsTypeLimit(const AVOption* option)
{
    const double max = option->max;
    return max >= double(INT_MAX) || max >= FLT_MAX;
}

} // namespace

DestinationOptionCheck checkDestinationOptions(const QByteArray& url)
{
    const QByteArray text = url.trimmed();
    const int sep = text.indexOf("://");
    if (sep <= 0)
        return {};
    const QByteArray scheme = text.left(sep).toLower();
    const char* protocol = nullptr;
    for (const char* p : kQueryProtocols) {
        if (scheme == p)
            protocol = p;
    }
    const int query = text.indexOf('?', sep + 3);
    if (!protocol || query < 0)
        return {};
    const AVClass* cls = avio_protocol_get_class(protocol);
    if (!cls)
        return {};
    // The protocols read the query to its end ("#" belongs to values such
    // as an SRT stream id).
    for (const QByteArray& item : text.mid(query + 1).split('&')) {
        const int eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        if (name.isEmpty() || eq < 0)
            continue;
        const AVOption* option = av_opt_find2(&cls, name.constData(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr);
        if (!option || !isNumberType(option->type))
            continue;
        double number = 0;
        if (!parseNumber(value, isWholeNumberType(option->type), &number)) {
            if (option->unit) {
                const AVOption* named = av_opt_find2(&cls, value.constData(), option->unit, 0,
                                                     AV_OPT_SEARCH_FAKE_OBJ, nullptr);
                if (named && named->type == AV_OPT_TYPE_CONST)
                    continue;
                return {DestinationOptionCheck::Problem::UnknownValue, name, value};
            }
            return {DestinationOptionCheck::Problem::NotANumber, name, value};
        }
        double max = option->max;
        bool unbounded = topIsTypeLimit(option);
        if ((scheme == "udp" || scheme == "rtp") && name == "pkt_size" && max > kLargestDatagram) {
            max = kLargestDatagram;
            unbounded = false;
        }
        if (number < option->min || number > max)
            return {DestinationOptionCheck::Problem::OutOfRange, name, value, option->min, max, unbounded};
    }
    return {};
}
