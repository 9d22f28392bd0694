#pragma once
// Where an exception that no handler caught was thrown from, read off the stack while the
// terminate handler runs (an uncaught exception leaves the thrower's frames in place).
#include <string>

namespace hub::app {

// Reads the program's symbols once; call before any thread may end in terminate.
void prepare_throw_sites();

// "file:line:0" of the innermost frame of our own below the throw (the column is not recorded
// in the line tables), else of any frame with a file, else the function's name, else "未知".
// Only from a terminate handler.
std::string uncaught_throw_site();

}  // namespace hub::app
