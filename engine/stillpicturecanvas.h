#pragma once

#include <QImage>
#include <QSize>

// `image` letterboxed on a black opaque canvas (RGBX8888) of `canvas` size, scaled
// smoothly with its aspect kept: the program's picture for a still image.
// Painting it is the costly part of showing a big picture, so slideshow
// readers make it on their workers and the compose thread takes a picture
// already in this form as it is (isStillPictureCanvas). A null image for a
// null image or an empty canvas. Safe on any thread.
QImage stillPictureCanvas(const QImage& image, QSize canvas);

// Whether `image` is already a canvas of that size: drawing it again would
// give the same pixels.
bool isStillPictureCanvas(const QImage& image, QSize canvas);
