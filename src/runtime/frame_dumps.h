// Picture files the session leaves behind for tests and diagnosis. Pictures are RGB888,
// 3 bytes per pixel, rows top-down without padding. Host side, any thread.
#pragma once

#include <string>

#include "common/types.h"

namespace vantle {

// Writes an uncompressed truecolour PNG (stored deflate blocks); true when the whole file
// was written.
bool write_png(const std::string& path, const u8* pixels, u32 width, u32 height);

// Writes a 24-bit BMP (rows bottom-up, each padded to a multiple of 4 bytes); true when the
// file opened and every row was written.
bool write_bmp(const std::string& path, const u8* pixels, u32 width, u32 height);

}  // namespace vantle
