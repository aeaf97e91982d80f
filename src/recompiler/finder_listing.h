// The text listing of a finder's result: one line per function and one per collision, in the
// result's order, so that two runs over the same image and seeds print the same text. The
// vantle_finder tool prints it and the tests keep reviewed listings as golden files.
#pragma once

#include <string>

#include "recompiler/function_finder.h"

namespace vantle {

std::string format_finder_listing(const FunctionFinder& finder);

}  // namespace vantle
