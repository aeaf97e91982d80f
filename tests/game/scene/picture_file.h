// Pictures of the scene tests: their SHA-1 and a compressed PNG for review.
#pragma once

#include <string>

#include "scene_builder.h"

namespace scenetest {

// SHA-1 of the frame's pixels as stored (0xFFRRGGBB words, little-endian), 40 hex digits.
std::string frame_sha1(const Picture& picture);

// Writes the frame as an 8-bit RGB PNG; true when the whole file was written.
bool write_picture_png(const std::string& path, const Picture& picture);

}  // namespace scenetest
