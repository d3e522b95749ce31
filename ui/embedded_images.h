#pragma once
// The PNG files of ui/res, compiled into the program (the source file is
// generated at build time by embed_images.cmake).
#include <cstddef>

extern const unsigned char g_bannerPng[];
extern const size_t g_bannerPngSize;
extern const unsigned char g_banner2xPng[];
extern const size_t g_banner2xPngSize;
extern const unsigned char g_icon16Png[];
extern const size_t g_icon16PngSize;
extern const unsigned char g_icon32Png[];
extern const size_t g_icon32PngSize;
