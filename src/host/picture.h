// The picture every scene draws into, in pixels: the window, the viewport, the last
// two arguments of every scene call and the overlay's screenRes all take this size.
#pragma once

constexpr int PICTURE_WIDTH = 1920;
constexpr int PICTURE_HEIGHT = 1080;
