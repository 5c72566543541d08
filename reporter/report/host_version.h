// The product version of the program that crashed, as its version resource gives it: the build a
// studio looks for on its crash server beside the protocol versions of the reporter and library.
#pragma once

#include <string>

// The reporter's own build's product version (the project's version in CMake); every shipped
// program of one build carries the same one.
constexpr char kBuildProductVersion[] = BOOTSTRAPPER_PRODUCT_VERSION;

// The ProductVersion numbers of the program file at `path` ("0.1.0", a fourth number added when it
// is not 0), read from its version resource without running any of it (mapped as an image
// resource); empty (logged) when the file or its resource cannot be read.
std::string ProductVersionOf(const std::wstring& path);
