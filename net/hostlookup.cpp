/*
 * Resolves the URL's host once and returns true only for the resolver's definite no-such-name
 * answers.
 */
#include "net/hostlookup.h"

#include <QUrl>

#include <netdb.h>

bool hostCannotBeResolved(const QString& url)
{
    const QString host = QUrl(url).host();
    if (host.isEmpty())
        return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    // Temporary lookup failures and every other error return false.
    return result == EAI_NONAME || result == EAI_FAIL
#ifdef EAI_NODATA
           || result == EAI_NODATA
#endif
        ;
}
