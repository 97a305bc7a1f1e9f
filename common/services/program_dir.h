// program_dir.h -- where the running program lives: the base of every default path.
#pragma once

#include <string>

// Directory of /proc/self/exe, else the current directory, else "."; always ends in '/'.
std::string trpc_program_directory();

// Joins a directory and a name with exactly one '/' between them.
std::string trpc_path_join(const std::string& directory, const std::string& name);
