#pragma once

// The arrangement the import benchmarks load into the editor.

#include "schedule/programarrangement.h"

#include <QString>

namespace bench {

// rows clips per list: channel clips with a video, overlays cycling through
// text, video and image, one minute each.
inline ProgramArrangement arrangementOf(int rows, const QString& media)
{
    ProgramArrangement a;
    a.timelineZero = QStringLiteral("2026-03-01 12:00:00");
    for (int i = 0; i < rows; ++i) {
        SceneClip scene;
        scene.id = QStringLiteral("s%1").arg(i);
        scene.startMs = i * 60000LL;
        scene.endMs = (i + 1) * 60000LL;
        scene.channel = i % 4;
        scene.sceneVideoPath = media;
        a.sceneClips.append(scene);

        OverlayClip overlay;
        overlay.id = QStringLiteral("o%1").arg(i);
        overlay.startMs = i * 60000LL;
        overlay.endMs = (i + 1) * 60000LL;
        overlay.overlayKind = i % 3;
        overlay.path = overlay.overlayKind == OverlayClipKind::Text ? QString() : media;
        overlay.x = 0.1;
        overlay.y = 0.1;
        overlay.w = 0.25;
        overlay.h = 0.25;
        overlay.textData.text = QStringLiteral("Caption %1").arg(i);
        a.overlayClips.append(overlay);
    }
    return a;
}

} // namespace bench
