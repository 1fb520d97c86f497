// A scratch folder of the fuzzing process in memory-backed storage where the
// machine has it: image files and service state are written for every input.
#pragma once
#include <string>

namespace velfuzz {
// Created on first use, removed when the process exits; the same folder
// for the life of the process.
const std::string& ScratchDirectory();
}  // namespace velfuzz
