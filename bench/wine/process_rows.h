// The rows that start whole Wine processes: the first load of the module in
// a program that has not loaded user32, and tokentool list, each beside its
// bare counterparts, once with the device service idle and once with it
// awake (this process holding a module instance). The service must be running.
#pragma once
#include <string>
#include <vector>

#include "bench/wine/measure.h"

namespace bench {
void RunProcessRows(int repetitions, std::vector<Row>* rows);

// The child's side of the first-load row: loads the DLL once and prints the
// microseconds it took; 1 when it does not load.
int LoadOnce(const std::wstring& file);

// Runs the command line to its end with standard output and error captured
// (into output, when given);
// the elapsed microseconds, or -1 when it cannot start or exits with a code
// other than 0.
double RunProcess(std::wstring commandLine, std::string* output);
// A program beside this one, quoted for a command line.
std::wstring Program(const wchar_t* name);
// A run of velbench with the arguments: the number the child printed, or -1
// when it failed; whole (when given) gets the whole process's microseconds.
double ChildFigure(const std::wstring& arguments, double* whole = nullptr);
}  // namespace bench
