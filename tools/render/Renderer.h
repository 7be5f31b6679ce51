#pragma once

#include <iosfwd>

#include "RenderOptions.h"

namespace morvek::render
{
// A file that cannot be read or written; the message says which and why.
struct FileError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Renders one file as the options say; progress and the summary go to `log`. Throws UsageError
// and FileError; exceptions of the processor pass through.
void render(const RenderOptions& options, std::ostream& log);

// The bundled demo take, played when no input is given.
std::string demoTakePath();
} // namespace morvek::render
