#pragma once
#include <string>

// Sends the server log to `file` ("-" for standard error); falls back to standard error when
// the file cannot be opened.
void SetUpLogging(const std::string& file);
