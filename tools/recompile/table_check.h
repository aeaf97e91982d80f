// The generator's table model checked by the runtime's own validator: the records are laid
// out as the runtime reads them, with a distinct stand-in pointer for each function.
#pragma once

#include <string>

#include "recompiler/program_generator.h"

namespace vantle {

// Empty when the tables are well formed, else the validator's message.
std::string check_program_tables(const ProgramTables& tables);

}  // namespace vantle
